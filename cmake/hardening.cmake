# Debian's hardening flags, as dpkg-buildflags gives them with hardening=+all, for the
# program and its libraries as built for Linux (and the Windows sources on the simulated
# layer, built the same way): fortified C library calls where the build optimises, which they need, a stack
# protector, format strings that cannot be turned into writes, and a relocation table
# made read-only once every symbol is bound at start. Included from src/CMakeLists.txt,
# so that it holds for what src/ builds. Left out with sanitizers, whose interceptors the fortified calls would
# bypass, and on Windows, whose linkers know none of this.

if(WIN32 OR MSVC OR TARGETSWEEP_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  return()
endif()

# A setting the builder gave already is left as it is.
if(NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CPP_FLAGS}" MATCHES "_FORTIFY_SOURCE")
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>")
endif()
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
add_link_options(LINKER:-z,relro LINKER:-z,now)
