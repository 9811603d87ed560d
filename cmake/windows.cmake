# The Windows sources in their two builds, included from the root CMakeLists.txt:
#
# - the cross build with the mingw-w64 toolchain (cmake/mingw-w64-x86_64.cmake), whose
#   test programs run under Wine; GoogleTest is built from its sources for it;
# - the simulated build on Linux (TARGETSWEEP_SIMULATED_WINDOWS), where the Windows
#   sources are compiled against the simulated Win32 layer of tests/winsim, whose headers
#   stand in for <windows.h> and whose library implements the calls.
#
# Files named *_sim_windows.cpp or *_sim_windows_test.cpp belong to the simulated build
# only, and *_e2e_windows.cpp or *_e2e_windows_test.cpp (which run the built program) to
# the cross build only, once it has the program; every other *_windows file is in both.

# The Windows files that the program needs before it can be linked: the counterpart of
# every POSIX file of src/, the listing and the deletion standing for fs_posix.cpp.
function(targetsweep_missing_windows_sources out)
  file(GLOB posix_files CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
       ${PROJECT_SOURCE_DIR}/src/*/*_posix.cpp)
  set(missing)
  foreach(posix_file IN LISTS posix_files)
    if(posix_file STREQUAL "src/sweep/fs_posix.cpp")
      set(wanted src/sweep/list_dir_windows.cpp src/sweep/remove_tree_windows.cpp)
    else()
      string(REGEX REPLACE "_posix\\.cpp$" "_windows.cpp" wanted ${posix_file})
    endif()
    foreach(file IN LISTS wanted)
      if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${file})
        list(APPEND missing ${file})
      endif()
    endforeach()
  endforeach()
  set(${out} ${missing} PARENT_SCOPE)
endfunction()

targetsweep_missing_windows_sources(targetsweep_windows_missing)
if(targetsweep_windows_missing)
  list(JOIN targetsweep_windows_missing ", " missing_text)
  message(STATUS "targetsweep.exe and the main layer's tests are left out until these "
                 "Windows sources exist: ${missing_text}")
  set(TARGETSWEEP_NO_EXE ON)
  set(TARGETSWEEP_SKIP_TEST_LAYERS main)
endif()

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
  if(TARGETSWEEP_TESTS)
    # GoogleTest from its sources, built with the cross compiler. find_package(GTest) is
    # answered from here through the package redirects, so the tests find these targets.
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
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
  # The native calls (Nt*, Rtl*) come from ntdll.
  link_libraries(ntdll)
  if(TARGETSWEEP_NO_EXE)
    set(TARGETSWEEP_EXCLUDED_SOURCES_REGEX "_(sim|e2e)_windows(_test)?\\.cpp$")
  else()
    set(TARGETSWEEP_EXCLUDED_SOURCES_REGEX "_sim_windows(_test)?\\.cpp$")
  endif()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/windows_test_tools.cmake)
