# Test tools of the Windows cross build, included from cmake/windows.cmake.
#
# The launcher starts a program with an exact raw command line and chosen standard
# handles, which no shell can do (tests/main/launcher_windows.cpp); the main layer's tests
# find it through TARGETSWEEP_LAUNCHER. They also read the program's version resource back
# (version.dll) and compare it with the project's version.

if(NOT TARGETSWEEP_SIMULATED_WINDOWS AND TARGETSWEEP_TESTS)
  add_executable(targetsweep_launcher ${PROJECT_SOURCE_DIR}/tests/main/launcher_windows.cpp)
  target_include_directories(targetsweep_launcher PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(targetsweep_launcher PRIVATE targetsweep_warnings)

  # The test programs are made later, in tests/; they are wired up once they exist.
  function(targetsweep_wire_main_tests)
    if(TARGET main_tests)
      target_compile_definitions(main_tests PRIVATE
        TARGETSWEEP_LAUNCHER="$<TARGET_FILE:targetsweep_launcher>")
      add_dependencies(main_tests targetsweep_launcher)
      target_link_libraries(main_tests PRIVATE version)
      target_compile_definitions(main_tests PRIVATE
        TARGETSWEEP_VERSION="${PROJECT_VERSION}"
        TARGETSWEEP_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
        TARGETSWEEP_VERSION_MINOR=${PROJECT_VERSION_MINOR}
        TARGETSWEEP_VERSION_PATCH=${PROJECT_VERSION_PATCH}
        TARGETSWEEP_DESCRIPTION="${PROJECT_DESCRIPTION}")
    endif()
  endfunction()
  cmake_language(DEFER CALL targetsweep_wire_main_tests)
endif()
