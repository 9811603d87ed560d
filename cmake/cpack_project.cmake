# Read by cpack when it runs (CPACK_PROJECT_CONFIG_FILE): every package is dated by the
# commit it is made from, so that two builds of one commit give the same bytes. A date
# already set in SOURCE_DATE_EPOCH wins; without git or a commit the packages carry the
# time they were made, as cpack's own default.

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_program(targetsweep_git git)
  if(targetsweep_git)
    # The folder may belong to another user than the one packaging (a container run over a
    # checkout), which git refuses for a repository unless told it is safe.
    execute_process(
      COMMAND ${targetsweep_git} -c safe.directory=${CPACK_TARGETSWEEP_SOURCE_DIR}
              -C ${CPACK_TARGETSWEEP_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE targetsweep_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE targetsweep_git_status ERROR_QUIET)
    if(targetsweep_git_status EQUAL 0 AND targetsweep_commit_time MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} ${targetsweep_commit_time})
    endif()
  endif()
endif()
