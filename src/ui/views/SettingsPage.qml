// The Settings page: lays out the controls of SettingsView; every save goes through the model.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Zovik.Ui

ScrollView {
    id: page
    required property var vm
    readonly property var m: vm.model
    function t(key) { return vm.tr_key(key) }
    readonly property var values: m.values
    contentWidth: availableWidth
    clip: true

    function saveInt(field, key) { field.text = m.saveText(key, field.text, true) }
    function saveStr(field, key) { field.text = m.saveText(key, field.text, false) }
    // Text on a filled button: the dark theme fills it with a light blue.
    readonly property color onPrimary: Material.theme === Material.Dark ? "#DE000000" : "#FFFFFF"
    // Accent text on an unfilled button or the page: 4.5:1 on light grey as well.
    readonly property color accentText: Material.theme === Material.Dark ? Material.accent : "#0D47A1"
    readonly property color muted: Qt.rgba(Material.foreground.r, Material.foreground.g, Material.foreground.b, 0.7)

    FocusScroller { flickable: page.contentItem }
    function collect() {
        var f = {
            scp_port: portField.text, jpg_quality: qualityField.text, ae_title: aeField.text,
            telegram_bot_token: tokenField.text, send_caption_template: captionField.text,
            images_directory: imagesField.text, pdfs_directory: pdfsField.text,
            language: languageBox.currentValue, theme_mode: themeBox.currentValue,
            selected_printer: printerBox.visible ? printerBox.currentText : ""
        }
        for (var i = 0; i < switches.length; ++i) f[switches[i].key] = switches[i].checked
        return f
    }
    readonly property var switches: [printSwitch, jpgSwitch, pdfSwitch, waImages, waPdfs, tgImages, tgPdfs, waHeadless, autostartSwitch]

    component SettingSwitch: Switch {
        property string key
        checked: page.values[key] === true
        onToggled: page.m.saveBool(key, checked)
    }
    component FieldCaption: Label { font.pixelSize: 12; color: page.muted }
    // A button with its Material icon; filled buttons draw icon and text in the on-primary colour.
    component IconButton: Button {
        property string iconName
        contentItem: RowLayout {
            spacing: 6
            MaterialIcon { name: iconName; size: 18; color: parent.parent.highlighted ? page.onPrimary : page.accentText }
            Label { text: parent.parent.text; color: parent.parent.highlighted ? page.onPrimary : page.accentText; font.pixelSize: 14; font.bold: true }
        }
    }
    component Heading: Label { font.pixelSize: 16; font.weight: 600 }
    component SaveButton: IconButton {
        iconName: "save"
        text: page.t("set.save_button")
        highlighted: true
        onClicked: page.m.saveAll(page.collect())
    }

    FolderDialog {
        id: folderDialog
        objectName: "folderDialog"
        acceptLabel: page.t("set.choose_folder")
        rejectLabel: page.t("rep.cancel")
        property var field
        property string key
        title: page.m.folderDialogTitle(key)
        onAccepted: field.text = page.m.folderChosen(key, selectedFolder.toString())
    }

    ColumnLayout {
        width: page.availableWidth - 32
        x: 16
        spacing: 12

        Label { text: page.t("set.title"); font.pixelSize: 24; font.bold: true; Layout.topMargin: 16 }
        SaveButton {}
        MenuSeparator { Layout.fillWidth: true }

        Heading { text: page.t("set.appearance") }
        Flow {
            Layout.fillWidth: true
            spacing: 12
            ColumnLayout {
                spacing: 0
                FieldCaption { text: page.t("set.language") }
                ComboBox {
                    Layout.fillWidth: true
                    id: languageBox
                    Layout.preferredWidth: 200
                    textRole: "text"
                    valueRole: "value"
                    model: [{ value: "en", text: "English" }, { value: "ar", text: "العربية" }]
                    Component.onCompleted: currentIndex = indexOfValue(page.values.language)
                    onActivated: page.m.setLanguage(currentValue)
                }
            }
            ColumnLayout {
                spacing: 0
                FieldCaption { text: page.t("set.theme") }
                ComboBox {
                    Layout.fillWidth: true
                    id: themeBox
                    Layout.preferredWidth: 200
                    textRole: "text"
                    valueRole: "value"
                    model: [{ value: "light", text: page.t("set.light") }, { value: "dark", text: page.t("set.dark") }]
                    Component.onCompleted: currentIndex = indexOfValue(page.values.theme_mode)
                    onActivated: page.m.setTheme(currentValue)
                }
            }
        }
        MenuSeparator { Layout.fillWidth: true }

        Heading { text: page.t("set.dicom") }
        Flow {
            Layout.fillWidth: true
            spacing: 12
            ColumnLayout {
                spacing: 0
                FieldCaption { text: page.t("set.scp_port") }
                TextField {
                    Layout.fillWidth: true
                    id: portField
                    objectName: "portField"
                    Layout.preferredWidth: 160
                    text: page.values.scp_port
                    onEditingFinished: page.saveInt(portField, "scp_port")
                }
            }
            ColumnLayout {
                spacing: 0
                FieldCaption { text: page.t("set.ae_title") }
                TextField {
                    Layout.fillWidth: true
                    id: aeField
                    objectName: "aeField"
                    Layout.preferredWidth: 220
                    text: page.values.ae_title
                    onEditingFinished: page.saveStr(aeField, "ae_title")
                }
            }
        }
        SettingSwitch { id: autostartSwitch; key: "autostart_enabled"; text: page.t("set.autostart") }
        Flow {
            Layout.fillWidth: true
            spacing: 12
            SettingSwitch { id: printSwitch; key: "print_enabled"; text: page.t("set.print_enabled") }
            ColumnLayout {
                spacing: 0
                    visible: page.m.printers.length > 0
                FieldCaption { text: page.t("set.printer") }
                ComboBox {
                    Layout.fillWidth: true
                    id: printerBox
                    Layout.preferredWidth: 420
                    model: page.m.printers
                    Component.onCompleted: currentIndex = Math.max(0, find(page.m.printer))
                    onActivated: page.m.saveText("selected_printer", currentText, false)
                }
            }
            Label {
                visible: page.m.printers.length === 0
                text: page.t("set.no_printers")
                font.pixelSize: 12
                // Amber that reads at 4.5:1: dark on the light theme, light on the dark one.
                color: Material.theme === Material.Dark ? "#FFD54F" : "#8A5300"
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: 12
            SettingSwitch { id: jpgSwitch; key: "save_jpg_enabled"; text: page.t("set.save_jpg") }
            SettingSwitch { id: pdfSwitch; key: "save_pdf_enabled"; text: page.t("set.save_pdf") }
            ColumnLayout {
                spacing: 0
                FieldCaption { text: page.t("set.jpg_quality") }
                TextField {
                    Layout.fillWidth: true
                    id: qualityField
                    objectName: "qualityField"
                    Layout.preferredWidth: 160
                    text: page.values.jpg_quality
                    onEditingFinished: page.saveInt(qualityField, "jpg_quality")
                }
            }
        }
        RowLayout {
            spacing: 12
            ColumnLayout {
                spacing: 0
                    Layout.preferredWidth: 420
                FieldCaption { text: page.t("set.images_folder") }
                TextField {
                    Layout.fillWidth: true
                    id: imagesField
                    objectName: "imagesField"
                    text: page.values.images_directory
                    onEditingFinished: page.m.saveFolder("images_directory", text)
                }
            }
            Button {
                objectName: "browseImages"
                text: page.t("set.browse")
                flat: true
                onClicked: { folderDialog.field = imagesField; folderDialog.key = "images_directory"; folderDialog.currentFolder = page.m.folderUrl(imagesField.text); folderDialog.open() }
            }
        }
        RowLayout {
            spacing: 12
            ColumnLayout {
                spacing: 0
                    Layout.preferredWidth: 420
                FieldCaption { text: page.t("set.pdfs_folder") }
                TextField {
                    Layout.fillWidth: true
                    id: pdfsField
                    objectName: "pdfsField"
                    text: page.values.pdfs_directory
                    onEditingFinished: page.m.saveFolder("pdfs_directory", text)
                }
            }
            Button {
                text: page.t("set.browse")
                flat: true
                onClicked: { folderDialog.field = pdfsField; folderDialog.key = "pdfs_directory"; folderDialog.currentFolder = page.m.folderUrl(pdfsField.text); folderDialog.open() }
            }
        }
        MenuSeparator { Layout.fillWidth: true }

        Heading { text: page.t("set.messaging") }
        Flow {
            Layout.fillWidth: true
            spacing: 12
            SettingSwitch { id: waImages; key: "whatsapp_image_enabled"; text: page.t("set.wa_images") }
            SettingSwitch { id: waPdfs; key: "whatsapp_pdf_enabled"; text: page.t("set.wa_pdfs") }
            SettingSwitch { id: tgImages; key: "telegram_image_enabled"; text: page.t("set.tg_images") }
            SettingSwitch { id: tgPdfs; key: "telegram_pdf_enabled"; text: page.t("set.tg_pdfs") }
            SettingSwitch { id: waHeadless; key: "whatsapp_headless"; text: page.t("set.wa_headless") }
        }
        RowLayout {
            spacing: 4
            ColumnLayout {
                spacing: 0
                    Layout.preferredWidth: 420
                FieldCaption { text: page.t("set.tg_token") }
                TextField {
                    Layout.fillWidth: true
                    id: tokenField
                    objectName: "tokenField"
                    text: page.values.telegram_bot_token
                    echoMode: revealToken.checked ? TextInput.Normal : TextInput.Password
                    onEditingFinished: page.saveStr(tokenField, "telegram_bot_token")
                }
            }
            ToolButton {
                id: revealToken
                checkable: true
                text: checked ? "🙈" : "👁"
            }
        }
        ColumnLayout {
            spacing: 0
                Layout.preferredWidth: 520
            FieldCaption { text: page.t("set.caption") }
            TextField {
                Layout.fillWidth: true
                id: captionField
                objectName: "captionField"
                text: page.values.send_caption_template
                onEditingFinished: page.saveStr(captionField, "send_caption_template")
            }
        }
        MenuSeparator { Layout.fillWidth: true }

        Heading { text: page.t("set.wa_title") }
        IconButton {
            iconName: "qr_code_2"
            text: page.t("set.wa_link")
            highlighted: true
            onClicked: page.m.linkWhatsApp()
        }
        Image {
            objectName: "qrImage"
            Layout.preferredWidth: 240
            Layout.preferredHeight: 240
            fillMode: Image.PreserveAspectFit
            visible: page.m.qrVisible
            source: page.m.qrSource
            cache: false
        }
        Label {
            text: page.m.hint
            font.pixelSize: 12
            color: page.muted
            visible: text.length > 0
        }
        IconButton {
            iconName: "refresh"
            text: page.t("set.wa_refresh_qr")
            flat: true
            onClicked: page.m.refreshQr()
        }
        MenuSeparator { Layout.fillWidth: true }
        SaveButton { Layout.bottomMargin: 16 }
    }
}
