# Cross-building for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads variant, so that
# std::thread works). VQ_WINDOWS_DEPS names the folder of the libraries built by
# scripts/build-windows-deps; test programs that a configure step runs go through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(vq_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${vq_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${vq_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${vq_mingw}-windres)
set(CMAKE_AR ${vq_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${vq_mingw}-ranlib CACHE FILEPATH "")

# Try-compile projects read the toolchain file again: the folder must reach them too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VQ_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${vq_mingw})
if(VQ_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${VQ_WINDOWS_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives first: the executable carries its libraries.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .lib)

find_program(VQ_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VQ_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VQ_WINE}")
endif()
