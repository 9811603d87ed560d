# Cross build for 64-bit Windows with Debian's clang, on mingw-w64's headers, C runtime
# and (POSIX thread model) C++ library, linked by lld: the same sources as the GCC cross
# build (cmake/mingw-w64-x86_64.cmake) through a second compiler. Programs are linked
# statically and the test executables run under Wine, with a prefix of this build tree's.
#
# clang 15 or later is needed: the C++ library's std::source_location relies on a builtin
# that clang 14 lacks. TARGETSWEEP_LLVM_DIR names the LLVM installation (Debian 12's
# newest by default).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARGETSWEEP_MINGW_TRIPLE x86_64-w64-mingw32)
set(TARGETSWEEP_LLVM_DIR /usr/lib/llvm-16 CACHE PATH "The LLVM installation to build with")
set(CMAKE_C_COMPILER ${TARGETSWEEP_LLVM_DIR}/bin/clang)
set(CMAKE_CXX_COMPILER ${TARGETSWEEP_LLVM_DIR}/bin/clang++)
set(CMAKE_C_COMPILER_TARGET ${TARGETSWEEP_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${TARGETSWEEP_MINGW_TRIPLE})
# llvm-windres takes the windres command line that CMake writes for GNU-style toolchains.
set(CMAKE_RC_COMPILER ${TARGETSWEEP_LLVM_DIR}/bin/llvm-windres)
set(CMAKE_AR ${TARGETSWEEP_LLVM_DIR}/bin/llvm-ar)
set(CMAKE_RANLIB ${TARGETSWEEP_LLVM_DIR}/bin/llvm-ranlib)
# Moves the debugging information out of the exe (cmake/debug_info.cmake).
set(CMAKE_OBJCOPY ${TARGETSWEEP_LLVM_DIR}/bin/llvm-objcopy)

# clang finds mingw-w64's own headers and libraries under /usr/<triple>, but not the C++
# library that Debian keeps with mingw-w64's GCC; the POSIX thread model's is named here.
file(GLOB targetsweep_mingw_gcc_dirs /usr/lib/gcc/${TARGETSWEEP_MINGW_TRIPLE}/*-posix)
if(NOT targetsweep_mingw_gcc_dirs)
  message(FATAL_ERROR "mingw-w64's C++ library was not found "
    "(/usr/lib/gcc/${TARGETSWEEP_MINGW_TRIPLE}/*-posix; Debian: g++-mingw-w64-x86-64-posix)")
endif()
list(SORT targetsweep_mingw_gcc_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET targetsweep_mingw_gcc_dirs 0 targetsweep_mingw_gcc)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES
    ${targetsweep_mingw_gcc}/include/c++
    ${targetsweep_mingw_gcc}/include/c++/${TARGETSWEEP_MINGW_TRIPLE})

set(CMAKE_FIND_ROOT_PATH /usr/${TARGETSWEEP_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -pthread brings in winpthreads, which that C++ library is built on.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -static -pthread -L${targetsweep_mingw_gcc}")

set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/../tools/wine/run-wine.sh;${CMAKE_BINARY_DIR}/wine-prefix")
