# Cross-builds bgfetch for 32-bit x86 Windows with Debian's mingw-w64 and runs the test programs
# under wine:
#   cmake --preset windows-dll     (the DLL as it ships, in build/windows-dll)
#   cmake --preset windows         (with the tests, in build/windows)
# or by hand: cmake -S . -B DIR -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake
#
# By default the compilers of the win32 thread model are used: the DLL then runs no code of its
# own or of a run-time when the host's threads start and end. Those compilers (GCC 12) lack
# std::thread and std::mutex, which the tests and the tool need, so they build with
# -DBGFETCH_MINGW_THREADS=posix (as scripts/test-windows does), whose DLL carries winpthread and
# its thread callbacks. Every run-time (libgcc, libstdc++, winpthread) is linked in statically, so
# nothing of the toolchain has to be shipped beside the DLL or the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

if(NOT DEFINED BGFETCH_MINGW_THREADS)
  set(BGFETCH_MINGW_THREADS win32)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BGFETCH_MINGW_THREADS)
set(BGFETCH_MINGW_TRIPLE i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${BGFETCH_MINGW_TRIPLE}-gcc-${BGFETCH_MINGW_THREADS} REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${BGFETCH_MINGW_TRIPLE}-g++-${BGFETCH_MINGW_THREADS}
  REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${BGFETCH_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${BGFETCH_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# CTest runs every test program through wine, quietly, in a prefix of the build's own (made on
# first use; scripts/test-windows makes it ahead of the tests).
find_program(BGFETCH_WINE NAMES wine)
if(BGFETCH_WINE)
  set(BGFETCH_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix of the tests")
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all WINEARCH=win32
    WINEPREFIX=${BGFETCH_WINEPREFIX} WINEDLLOVERRIDES=mscoree,mshtml= ${BGFETCH_WINE})
endif()
