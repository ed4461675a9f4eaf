# The Windows cross build of the whole gateway (not the platform-only lane): the compiled
# libraries come from the prefix of scripts/windows-deps.sh (see the toolchain file), the
# header-only ones from the host's include tree, seen through a folder of links so that the cross
# compiler sees only these and none of the host's other headers.
if(NOT ZOVIK_WINDOWS_DEPS OR NOT EXISTS ${ZOVIK_WINDOWS_DEPS}/.complete)
  message(FATAL_ERROR "The Windows cross build needs the libraries of scripts/windows-deps.sh: "
    "run it and pass its output as ZOVIK_WINDOWS_DEPS (environment or cache variable).")
endif()

# Static archives only (the platform module lists .dll.a first): libz.dll.a would need zlib1.dll.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

set(zovik_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${zovik_host_headers})
foreach(entry spdlog fmt nlohmann CLI httplib.h)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing (scripts/install-deps.sh installs it)")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${zovik_host_headers}/${entry} SYMBOLIC)
endforeach()

add_library(zovik_host_headers INTERFACE)
target_include_directories(zovik_host_headers SYSTEM INTERFACE ${zovik_host_headers})
add_library(zovik_host_spdlog INTERFACE)
target_compile_definitions(zovik_host_spdlog INTERFACE FMT_HEADER_ONLY)
target_link_libraries(zovik_host_spdlog INTERFACE zovik_host_headers)
add_library(spdlog::spdlog ALIAS zovik_host_spdlog)
add_library(nlohmann_json::nlohmann_json ALIAS zovik_host_headers)
add_library(CLI11::CLI11 ALIAS zovik_host_headers)
add_library(zovik_host_httplib INTERFACE)
target_link_libraries(zovik_host_httplib INTERFACE zovik_host_headers ws2_32 crypt32)
add_library(PkgConfig::HTTPLIB ALIAS zovik_host_httplib)

# Qt for Windows (shared, in the same prefix), its build tools Debian's own of the same version.
if(NOT EXISTS ${ZOVIK_WINDOWS_DEPS}/lib/cmake/Qt6/Qt6Config.cmake)
  message(FATAL_ERROR "${ZOVIK_WINDOWS_DEPS} has no Qt: it was made by an older "
    "scripts/windows-deps.sh; run the current one.")
endif()
set(QT_HOST_PATH /usr CACHE PATH "Qt of the build machine, for moc, rcc and the QML tools")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "")
if(NOT CMAKE_LIBRARY_ARCHITECTURE)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "" FORCE)
endif()
include(windows_deploy)
# Found once for the whole build, as global targets: the Windows packages also define an entry
# point target, which a second search from another folder would define again.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Qml Quick QuickControls2 GLOBAL)
# Test programs that link the panel load Qt's DLLs from the prefix (the programs in bin/ have
# their own copies beside them).
string(REPLACE "/" "\\" zovik_qt_bin_wine "Z:${ZOVIK_WINDOWS_DEPS}/bin")
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env "WINEPATH=${zovik_qt_bin_wine}" ${ZOVIK_WINE})
