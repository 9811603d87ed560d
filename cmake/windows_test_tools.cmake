# Test tools of the Windows cross build, included from cmake/windows.cmake.
#
# The launcher starts a program with an exact raw command line and chosen standard
# handles, which no shell can do (tests/main/launcher_windows.cpp); the main layer's tests
# find it through TARGETSWEEP_LAUNCHER.

if(NOT TARGETSWEEP_SIMULATED_WINDOWS AND TARGETSWEEP_TESTS)
  add_executable(targetsweep_launcher ${PROJECT_SOURCE_DIR}/tests/main/launcher_windows.cpp)
  target_include_directories(targetsweep_launcher PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(targetsweep_launcher PRIVATE targetsweep_warnings)

  # The test programs are made later, in tests/; they are wired up once they exist.
  function(targetsweep_wire_launcher)
    if(TARGET main_tests)
      target_compile_definitions(main_tests PRIVATE
        TARGETSWEEP_LAUNCHER="$<TARGET_FILE:targetsweep_launcher>")
      add_dependencies(main_tests targetsweep_launcher)
    endif()
  endfunction()
  cmake_language(DEFER CALL targetsweep_wire_launcher)
endif()
