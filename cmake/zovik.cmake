# Precompiled headers (ZOVIK_PCH, on by default): the library and system headers that make most
# of each file's compile time. The test programs share one precompiled header per kind (plain,
# with Qt Core, with DCMTK), made by a target of its own with the test programs' flags; a library
# given PCH precompiles its own (measured: worth it for the Qt views and the JSON-heavy senders,
# not for libraries whose files are mostly optimised code). A file whose flags do not fit a
# precompiled header reads the headers as text (-Winvalid-pch says so), so the result never
# depends on it.
option(ZOVIK_PCH "Precompile the common headers of the libraries and test programs" ON)
set(ZOVIK_PCH_COMMON <spdlog/spdlog.h> <fmt/format.h> <nlohmann/json.hpp>)
set(ZOVIK_PCH_TEST <chrono> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <thread> <vector> <gtest/gtest.h> <gmock/gmock.h>)
set(ZOVIK_PCH_QT <QtCore/QObject> <QtCore/QString> <QtCore/QStringList> <QtCore/QVariant>
  <QtCore/QVariantMap> <QtCore/QUrl> <QtCore/QAbstractListModel> <QtCore/QCoreApplication>)
set(ZOVIK_PCH_DCMTK <dcmtk/config/osconfig.h> <dcmtk/dcmdata/dctk.h>)

# zovik_links(OUT NAME...): the NAMEs and everything they link, directly or through other targets.
function(zovik_links out)
  set(todo ${ARGN})
  set(seen "")
  while(todo)
    list(POP_FRONT todo item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item STREQUAL "" OR item IN_LIST seen OR item MATCHES "^(\\$<|-)")
      continue()
    endif()
    list(APPEND seen ${item})
    if(TARGET ${item})
      get_target_property(libs ${item} INTERFACE_LINK_LIBRARIES)
      if(libs)
        list(APPEND todo ${libs})
      endif()
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# zovik_pch_kinds(OUT NAME...): "spdlog", "qt" and "dcmtk" for what the NAMEs bring.
function(zovik_pch_kinds out)
  zovik_links(links ${ARGN})
  set(kinds "")
  if("zovik_runtime" IN_LIST links OR "spdlog::spdlog" IN_LIST links)
    list(APPEND kinds spdlog)
  endif()
  foreach(l ${links})
    if(l MATCHES "^Qt6::" AND NOT "qt" IN_LIST kinds)
      list(APPEND kinds qt)
    elseif(l MATCHES "^DCMTK::" AND NOT "dcmtk" IN_LIST kinds)
      list(APPEND kinds dcmtk)
    endif()
  endforeach()
  set(${out} ${kinds} PARENT_SCOPE)
endfunction()

# zovik_test_flags(TARGET): the compile flags of the test programs' own code.
function(zovik_test_flags name)
  # The test programs' own code is compiled without optimisation (the libraries they test keep
  # the build's): their heavy assertion and fixture code compiles in about 40% less time, and
  # nothing of it is hot. A later -O on the command line wins over the build type's.
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${name} PRIVATE -O0)
  endif()
  # No folder of the clone goes into a compile line (the compiler cache would then miss for a
  # clone at another path): the tests find the build and source folders at run time
  # (tests/support/build_dirs.h).
  # Some libraries' flags bring -pthread (cairo's in the cross build): every test program has it,
  # so that one precompiled header fits them all.
  target_compile_options(${name} PRIVATE -pthread)
endfunction()

# zovik_test_pch(OUT KIND...): the target that makes the test programs' precompiled header with
# the headers of the KINDs (qt, dcmtk), made on first use.
function(zovik_test_pch out)
  set(kinds ${ARGN})
  list(REMOVE_ITEM kinds spdlog)
  set(pch zovik_test_pch)
  foreach(kind ${kinds})
    string(APPEND pch _${kind})
  endforeach()
  if(NOT TARGET ${pch})
    set(src ${CMAKE_BINARY_DIR}/zovik_test_pch.cpp)
    if(NOT EXISTS ${src})
      file(WRITE ${src} "// The precompiled headers of the test programs are made beside this file.\n")
    endif()
    add_library(${pch} OBJECT ${src})
    target_link_libraries(${pch} PRIVATE zovik_test_support GTest::gtest GTest::gmock)
    set(headers ${ZOVIK_PCH_COMMON} ${ZOVIK_PCH_TEST})
    if("qt" IN_LIST kinds)
      target_link_libraries(${pch} PRIVATE zovik_ui_views)
      list(APPEND headers ${ZOVIK_PCH_QT})
    endif()
    if("dcmtk" IN_LIST kinds)
      target_link_libraries(${pch} PRIVATE zovik_converter)
      list(PREPEND headers ${ZOVIK_PCH_DCMTK})
    endif()
    zovik_test_flags(${pch})
    target_precompile_headers(${pch} PRIVATE ${headers})
  endif()
  set(${out} ${pch} PARENT_SCOPE)
endfunction()

# zovik_library(NAME [PCH] DEPS ...): one static library from the .cpp files of the calling folder.
# Files ending in _posix.cpp build only off Windows, files ending in _win.cpp only on Windows.
# PCH: the library precompiles the common headers of what it links (see ZOVIK_PCH).
function(zovik_library name)
  cmake_parse_arguments(A "PCH" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_win\\.cpp$")
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    if(ZOVIK_PCH AND A_PCH)
      zovik_pch_kinds(kinds ${A_DEPS})
      set(headers "")
      if("dcmtk" IN_LIST kinds)
        list(APPEND headers ${ZOVIK_PCH_DCMTK})
      endif()
      if("spdlog" IN_LIST kinds)
        list(APPEND headers ${ZOVIK_PCH_COMMON})
      endif()
      if("qt" IN_LIST kinds)
        list(APPEND headers ${ZOVIK_PCH_QT})
      endif()
      if(headers)
        target_precompile_headers(${name} PRIVATE ${headers})
      endif()
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# zovik_test(NAME LABEL unit|integration|browser|gui DEPS ... [SOURCES ...]): one test executable
# from the *_test.cpp files of the calling folder (or SOURCES), registered with CTest.
function(zovik_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "DEPS;SOURCES" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  zovik_test_flags(${name})
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    # Each Windows test program links the gateway libraries, DCMTK and ICU statically: without
    # their debug information (-Wl,-S) a link takes about a quarter less time and the program a
    # quarter of the size (gateway_test.exe 25 MB instead of 99 MB), loaded by Wine for every test.
    target_link_options(${name} PRIVATE -Wl,-S)
  endif()
  # The shared precompiled header needs the test support's headers (spdlog and json among them).
  zovik_links(links ${A_DEPS})
  if(ZOVIK_PCH AND "zovik_test_support" IN_LIST links)
    zovik_pch_kinds(kinds ${A_DEPS})
    zovik_test_pch(pch ${kinds})
    target_precompile_headers(${name} REUSE_FROM ${pch})
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()
