# Run by cpack after it made each package (CPACK_POST_BUILD_SCRIPTS): the .tar.gz and the
# .zip are written again from the same staged files by tools/reproducible_archive.py, in
# sorted order and dated by SOURCE_DATE_EPOCH (cmake/cpack_project.cmake). cpack dates
# them so too, but takes the files in the order the file system lists them, which differs
# between two checkouts, and its zip entries carry the times the files were staged.
# The .deb's generator sorts and dates its entries already, but gives its ar members the
# modes its own files got from the umask: those are set outright.

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()
# On Windows, python3 may be the stand-in that only offers to install Python.
if("$ENV{OS}" STREQUAL "Windows_NT")
  find_program(targetsweep_python NAMES python python3)
else()
  find_program(targetsweep_python NAMES python3 python)
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.(tar\\.gz|zip|deb)$")
    continue()
  endif()
  if(NOT targetsweep_python)
    message(STATUS "Python was not found: ${package} is left in the order cpack made it")
    continue()
  endif()
  if(package MATCHES "\\.deb$")
    set(folder "")  # the ar members' headers alone
  else()
    set(folder ${CPACK_TEMPORARY_DIRECTORY})
  endif()
  execute_process(
    COMMAND ${targetsweep_python} ${CPACK_TARGETSWEEP_SOURCE_DIR}/tools/reproducible_archive.py
            ${package} ${folder} $ENV{SOURCE_DATE_EPOCH}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not write ${package} again in sorted order")
  endif()
endforeach()
