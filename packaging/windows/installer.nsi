; The per-user installer of the Windows program: no administrator rights, the user's own programs
; folder, Start menu and desktop shortcuts, the logon start when chosen, an uninstaller that keeps
; the data folder unless asked. Run elevated, it also adds the firewall rule of the DICOM port.
;
; makensis -DSTAGE=<folder with the programs and their files> -DVERSION=1.0.0 -DOUT=<setup.exe>
;   [-DICON=<logo.ico>] installer.nsi
; Silent use: setup.exe /S [/NOAUTOSTART]   uninstall.exe /S [/REMOVEDATA]
; The logon choice is written into the settings either way (autostart_enabled true or false).
Unicode true
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma
Target amd64-unicode

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "Sections.nsh"

!define PRODUCT "ZOVIK DICOM Gateway"
!define PROGRAM "zovik-dicom-gatewayw.exe"
!define CONSOLE_PROGRAM "zovik-dicom-gateway.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ZOVIK DICOM Gateway"
!define DICOM_PORT 5104

Name "${PRODUCT}"
OutFile "${OUT}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "ZOVIK"
VIAddVersionKey "LegalCopyright" "ZOVIK"
!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif

!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Arabic"

Section "!${PRODUCT}" SecProgram
  SectionIn RO
  SetOutPath "$INSTDIR"
  File /r "${STAGE}/*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT} - Control panel.lnk" "$INSTDIR\${PROGRAM}" "--ui"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\User manual.lnk" "$INSTDIR\docs\USER_MANUAL.md"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Uninstall.lnk" "$INSTDIR\uninstall.exe"
  CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}"
  ; Listed under the user's installed programs (no administrator needed for HKCU).
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "ZOVIK"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

  ; Elevated (an administrator chose "Run as administrator"): the inbound rule of the DICOM port.
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 == "Admin"
    nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${PRODUCT}" dir=in action=allow protocol=TCP localport=${DICOM_PORT} profile=any enable=yes'
    Pop $0
  ${EndIf}
SectionEnd

Section "Start at logon" SecLogon
  ; The choice itself: the hidden section below carries it out.
SectionEnd

Section "-Start at logon as chosen"
  ; The program writes the choice into its settings (autostart_enabled), so that its next start
  ; keeps it, and makes or removes the user's own logon task (ordinary rights, no elevation).
  ${If} ${SectionIsSelected} ${SecLogon}
    nsExec::Exec '"$INSTDIR\${CONSOLE_PROGRAM}" --autostart on'
  ${Else}
    nsExec::Exec '"$INSTDIR\${CONSOLE_PROGRAM}" --autostart off'
  ${EndIf}
  Pop $0
SectionEnd

Function .onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/NOAUTOSTART" $R1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecLogon} 0
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ; A running gateway holds its files: it is asked to end first.
  nsExec::Exec '"$SYSDIR\taskkill.exe" /IM "${PROGRAM}"'
  Pop $0
  nsExec::Exec '"$SYSDIR\taskkill.exe" /IM "zovik-dicom-gateway.exe"'
  Pop $0
  Sleep 2000
  nsExec::Exec '"$SYSDIR\schtasks.exe" /Delete /TN "${PRODUCT}" /F'
  Pop $0
  Delete "$DESKTOP\${PRODUCT}.lnk"
  RMDir /r "$SMPROGRAMS\${PRODUCT}"
  RMDir /r "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The data folder (settings, jobs, films) stays unless asked.
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA" $R1
  ${IfNot} ${Errors}
    RMDir /r "$LOCALAPPDATA\${PRODUCT}"
  ${ElseIfNot} ${Silent}
    MessageBox MB_YESNO|MB_DEFBUTTON2|MB_ICONQUESTION \
      "Also delete the data folder (settings, job log and saved films)?$\n$LOCALAPPDATA\${PRODUCT}" \
      IDNO keep
    RMDir /r "$LOCALAPPDATA\${PRODUCT}"
    keep:
  ${EndIf}
SectionEnd
