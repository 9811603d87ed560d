# Cross build for 64-bit Windows with the mingw-w64 toolchain (POSIX thread model).
# Programs are linked statically, so a built .exe runs with no DLL beside it; the test
# executables are run under Wine, each build tree with a Wine prefix of its own.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARGETSWEEP_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARGETSWEEP_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARGETSWEEP_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARGETSWEEP_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TARGETSWEEP_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The prefix lives in the build tree; TARGETSWEEP_WINEPREFIX in the environment of a run
# overrides it.
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/../tools/wine/run-wine.sh;${CMAKE_BINARY_DIR}/wine-prefix")
