# Tests of the generated Unicode class tables (src/quote/unicode_tables.cpp) against the
# pinned data package that tools/unicode generates them from. Included from
# tests/CMakeLists.txt after the quote tests are defined.

# Without Node.js or the data package, only these tests are left out.
find_program(TARGETSWEEP_NODE node)
set(unicode_tools ${PROJECT_SOURCE_DIR}/tools/unicode)
set(unicode_package ${unicode_tools}/node_modules/@unicode/unicode-15.1.0)
if(NOT TARGETSWEEP_NODE OR NOT EXISTS ${unicode_package}/package.json)
  targetsweep_missing_for_tests("The Unicode table tests are left out: they need Node.js and "
    "the pinned Unicode data (npm ci --prefix tools/unicode, which ./test.sh runs)")
  return()
endif()
if(NOT TARGET quote_tests)
  message(FATAL_ERROR "unicode_tests.cmake must be included after the quote tests are defined")
endif()

# The raw data for the exhaustive comparison, written by the build.
set(unicode_classes ${CMAKE_CURRENT_BINARY_DIR}/unicode_classes.txt)
add_custom_command(OUTPUT ${unicode_classes}
  COMMAND ${TARGETSWEEP_NODE} ${unicode_tools}/dump_classes.js ${unicode_classes}
  DEPENDS ${unicode_tools}/dump_classes.js ${unicode_tools}/unicode_data.js
    ${unicode_package}/package.json
  COMMENT "Dumping the Unicode 15.1 classes"
  VERBATIM)
add_custom_target(unicode_classes DEPENDS ${unicode_classes})
add_dependencies(quote_tests unicode_classes)
target_compile_definitions(quote_tests PRIVATE TARGETSWEEP_UNICODE_CLASSES="${unicode_classes}")

# The committed tables are exactly what the generator writes from the pinned data.
add_test(NAME unicode_tables_up_to_date
  COMMAND ${CMAKE_COMMAND}
    -DNODE=${TARGETSWEEP_NODE}
    -DGENERATOR=${unicode_tools}/gen_unicode_tables.js
    -DCOMMITTED=${PROJECT_SOURCE_DIR}/src/quote/unicode_tables.cpp
    -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/unicode_tables.regenerated.cpp
    -P ${PROJECT_SOURCE_DIR}/cmake/check_unicode_tables.cmake)
