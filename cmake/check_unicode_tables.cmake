# Run as a script (cmake -P) by the test unicode_tables_up_to_date: regenerates the Unicode
# class tables into OUTPUT and fails unless the result equals COMMITTED byte for byte.

foreach(var NODE GENERATOR COMMITTED OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_unicode_tables.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE ${OUTPUT})
execute_process(COMMAND ${NODE} ${GENERATOR} ${OUTPUT} RESULT_VARIABLE generated)
if(NOT generated EQUAL 0)
  message(FATAL_ERROR "the table generator failed (${generated})")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${COMMITTED} ${OUTPUT}
  RESULT_VARIABLE differs OUTPUT_QUIET ERROR_QUIET)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR
    "${COMMITTED} is not what the generator writes (see ${OUTPUT}); regenerate it with: "
    "node tools/unicode/gen_unicode_tables.js")
endif()
message(STATUS "the committed Unicode tables match the generator's output")
