# zovik_library(NAME DEPS ...): one static library from the .cpp files of the calling folder.
# Files ending in _posix.cpp build only off Windows, files ending in _win.cpp only on Windows.
function(zovik_library name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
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
  # The test programs' own code is compiled without optimisation (the libraries they test keep
  # the build's): their heavy assertion and fixture code compiles in about 40% less time, and
  # nothing of it is hot. A later -O on the command line wins over the build type's.
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${name} PRIVATE -O0)
  endif()
  # Under Wine the host's root is drive Z:, so the Windows test programs see the folders there.
  set(folder_prefix "")
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    set(folder_prefix "Z:")
  endif()
  target_compile_definitions(${name} PRIVATE
    ZOVIK_SOURCE_DIR="${folder_prefix}${PROJECT_SOURCE_DIR}" ZOVIK_BINARY_DIR="${folder_prefix}${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()
