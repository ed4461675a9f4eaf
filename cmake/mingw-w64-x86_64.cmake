# Cross build for 64-bit Windows with MinGW-w64 (posix thread model: the win32 one has no
# std::thread), statically linked so that the executables run under Wine without extra DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: an import library (libz.dll.a) would make the programs need its DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# The libraries built by scripts/windows-deps.sh: an install prefix searched like the MinGW root,
# with pkg-config limited to it and to MinGW's own .pc files (never the host's), static flags.
if(NOT ZOVIK_WINDOWS_DEPS AND DEFINED ENV{ZOVIK_WINDOWS_DEPS})
  set(ZOVIK_WINDOWS_DEPS "$ENV{ZOVIK_WINDOWS_DEPS}" CACHE PATH "Prefix of the Windows dependency build")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZOVIK_WINDOWS_DEPS)
if(ZOVIK_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${ZOVIK_WINDOWS_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} "${ZOVIK_WINDOWS_DEPS}/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(PKG_CONFIG_ARGN --static)
endif()

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Windows 10 APIs (PROC_THREAD_ATTRIBUTE_HANDLE_LIST and the like).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)

# CTest and test discovery run the executables through Wine.
find_program(ZOVIK_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZOVIK_WINE})
