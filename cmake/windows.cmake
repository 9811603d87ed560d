# The Windows sources in their builds, included from the root CMakeLists.txt:
#
# - a native build on Windows (MSVC, clang-cl, MSYS2's g++), which finds GoogleTest with
#   find_package like any other package;
# - the cross builds with mingw-w64's g++ or with clang (cmake/mingw-w64-x86_64.cmake,
#   cmake/clang-mingw-w64-x86_64.cmake), whose test programs run under Wine; GoogleTest
#   is built for them from the sources that TARGETSWEEP_GTEST_SOURCES names (the presets
#   give Debian's);
# - the simulated build on Linux (TARGETSWEEP_SIMULATED_WINDOWS), where the Windows
#   sources are compiled against the simulated Win32 layer of tests/winsim, whose headers
#   stand in for <windows.h> and whose library implements the calls.
#
# Files named *_sim_windows.cpp or *_sim_windows_test.cpp belong to the simulated build
# only, and *_e2e_windows.cpp or *_e2e_windows_test.cpp (which run the built program) to
# the real Windows builds only; every other *_windows file is in all of them.

if(TARGETSWEEP_SIMULATED_WINDOWS)
  # The simulated layer comes first on every include path, so <windows.h> is its own.
  set(winsim_dir ${PROJECT_SOURCE_DIR}/tests/winsim)
  file(GLOB winsim_sources CONFIGURE_DEPENDS ${winsim_dir}/*.cpp)
  add_library(targetsweep_winsim STATIC ${winsim_sources})
  target_include_directories(targetsweep_winsim BEFORE PUBLIC ${winsim_dir}/include)
  target_link_libraries(targetsweep_winsim PRIVATE targetsweep_warnings)
  include_directories(BEFORE ${winsim_dir}/include)
  # Every library and program made after this point runs on the simulation.
  link_libraries(targetsweep_winsim)
  add_compile_definitions(TARGETSWEEP_SIMULATED_WINDOWS)
  # The program itself would only meet an empty simulated disk; the tests are what counts.
  set(TARGETSWEEP_NO_EXE ON)
  set(TARGETSWEEP_EXCLUDED_SOURCES_REGEX "_e2e_windows(_test)?\\.cpp$")
else()
  set(TARGETSWEEP_GTEST_SOURCES "" CACHE PATH
    "GoogleTest's source tree, to build it with this build's compiler (cross builds)")
  if(TARGETSWEEP_TESTS AND TARGETSWEEP_GTEST_SOURCES)
    # find_package(GTest) is answered from here through the package redirects, so the
    # tests find these targets.
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${TARGETSWEEP_GTEST_SOURCES} ${CMAKE_BINARY_DIR}/googletest
                     EXCLUDE_FROM_ALL SYSTEM)
    foreach(lib gtest gtest_main)
      if(NOT TARGET GTest::${lib})
        add_library(GTest::${lib} ALIAS ${lib})
      endif()
    endforeach()
    file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config.cmake
         "# GoogleTest is part of this build (cmake/windows.cmake).\n")
    file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config-version.cmake
         "set(PACKAGE_VERSION_COMPATIBLE TRUE)\nset(PACKAGE_VERSION_EXACT FALSE)\n")
  endif()
  if(CMAKE_CROSSCOMPILING)
    # The test programs are listed when the tests run rather than when they are built, so
    # that building needs no Wine.
    set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
  endif()
  # The native calls (Nt*, Rtl*) come from ntdll; the waits on an address from the
  # synchronization API set.
  link_libraries(ntdll synchronization)
  # An exe's header would carry the time it was linked, so two builds of one commit would
  # differ; without it they are the same bytes.
  if(MSVC)
    add_compile_options(/Brepro)
    add_link_options(/Brepro)
  else()
    add_link_options(LINKER:--no-insert-timestamp)
  endif()
  set(TARGETSWEEP_EXCLUDED_SOURCES_REGEX "_sim_windows(_test)?\\.cpp$")
  include(${CMAKE_CURRENT_LIST_DIR}/windows_resources.cmake)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/windows_test_tools.cmake)
