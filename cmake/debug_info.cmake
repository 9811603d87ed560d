# The program as shipped carries no debugging information: a step after linking moves it
# into <program>.debug beside the program in the build tree and leaves the program
# stripped, with a link to that file by name (a GNU debug link) that gdb follows when
# both are in one folder. So the packages hold the very file that the tests ran, and the
# debugging information stays with the build that made it. Included from
# src/CMakeLists.txt: a step after linking belongs to the folder that makes the program.
#
# MSVC puts no debugging information into the exe in the first place.

function(targetsweep_split_debug_info target)
  if(MSVC)
    return()
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "objcopy was not found: the program cannot be stripped")
  endif()
  set(program $<TARGET_FILE:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    # GNU objcopy writing an exe dates its header by the clock unless told a date, and the
    # debug link holds a checksum of the debug file: 0 is what the linker leaves there
    # (cmake/windows.cmake).
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
            ${CMAKE_OBJCOPY} --only-keep-debug ${program} ${program}.debug
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
            ${CMAKE_OBJCOPY} --strip-all --remove-section=.comment
            --add-gnu-debuglink=${program}.debug ${program}
    COMMENT "Moving the debugging information of ${target} into ${target}.debug"
    VERBATIM)
endfunction()
