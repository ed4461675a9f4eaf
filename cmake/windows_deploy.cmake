# What the Windows programs need beside them at run time, as windeployqt would put it there: the
# Qt DLLs they and the plugins below load, the Windows platform plugin, the image formats of the
# logo and the QML modules the panel imports (QtQuick, Controls with the Material style and the
# Basic style it falls back to, Layouts, Window, Dialogs), with a qt.conf that points Qt at them.
# The list is written out here (from the DLL imports of the programs, the plugins and the QML
# modules): nothing is searched for at run time.
set(ZOVIK_QT_DLLS
  Qt6Core Qt6Gui Qt6Network Qt6OpenGL Qt6Qml Qt6QmlModels Qt6QmlWorkerScript Qt6Quick
  Qt6QuickControls2 Qt6QuickControls2Impl Qt6QuickDialogs2 Qt6QuickDialogs2QuickImpl
  Qt6QuickDialogs2Utils Qt6QuickLayouts Qt6QuickTemplates2 Qt6Widgets)
# Qt's plugins (platform, image formats, style, QML) are linked against MinGW's C++ runtime DLL,
# which needs the GCC and threads DLLs; the programs and Qt's libraries carry their own copy.
set(ZOVIK_MINGW_RUNTIME_DLLS libstdc++-6 libgcc_s_seh-1 libwinpthread-1)
set(ZOVIK_QT_PLUGINS platforms/qwindows imageformats/qico imageformats/qjpeg styles/qwindowsvistastyle)
# QML module folders copied whole, and module folders of which only the top files are needed
# (their other subfolders are modules the panel does not import).
set(ZOVIK_QML_TREES
  QtQml/Models QtQml/WorkerScript QtQuick/Controls/Basic QtQuick/Controls/Material
  QtQuick/Controls/impl QtQuick/Templates QtQuick/Layouts QtQuick/Window QtQuick/Dialogs)
set(ZOVIK_QML_TOPS QtQml QtQuick QtQuick/Controls)

# Copies the list beside `target`'s output after every link (only what changed).
function(zovik_deploy_qt target)
  set(prefix ${ZOVIK_WINDOWS_DEPS})
  set(out $<TARGET_FILE_DIR:${target}>)
  set(commands "")
  foreach(dll ${ZOVIK_QT_DLLS})
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different ${prefix}/bin/${dll}.dll ${out}/)
  endforeach()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
    OUTPUT_VARIABLE runtime_dll OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(runtime_dir ${runtime_dll} DIRECTORY)
  foreach(dll ${ZOVIK_MINGW_RUNTIME_DLLS})
    find_file(found_${dll} ${dll}.dll PATHS ${runtime_dir} /usr/x86_64-w64-mingw32/lib NO_DEFAULT_PATH
      NO_CMAKE_FIND_ROOT_PATH)
    if(NOT found_${dll})
      message(FATAL_ERROR "${dll}.dll of the MinGW toolchain is missing")
    endif()
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different ${found_${dll}} ${out}/)
  endforeach()
  foreach(plugin ${ZOVIK_QT_PLUGINS})
    get_filename_component(kind ${plugin} DIRECTORY)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E make_directory ${out}/plugins/${kind}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${prefix}/plugins/${plugin}.dll ${out}/plugins/${kind}/)
  endforeach()
  foreach(tree ${ZOVIK_QML_TREES})
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_directory ${prefix}/qml/${tree} ${out}/qml/${tree})
  endforeach()
  foreach(top ${ZOVIK_QML_TOPS})
    file(GLOB files LIST_DIRECTORIES false ${prefix}/qml/${top}/*)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E make_directory ${out}/qml/${top}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${files} ${out}/qml/${top}/)
  endforeach()
  list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different
    ${PROJECT_SOURCE_DIR}/src/gateway/resources/qt.conf ${out}/)
  add_custom_command(TARGET ${target} POST_BUILD ${commands} VERBATIM)
endfunction()
