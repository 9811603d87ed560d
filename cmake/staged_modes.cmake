# Run by cpack after it installed into its staging folder and before it packs
# (CPACK_PRE_BUILD_SCRIPTS): every folder and file there gets its mode set outright, so
# that what a package holds does not depend on the umask of whoever made it. Folders
# and the programs in bin/ are rwxr-xr-x, every other file rw-r--r--.

if(NOT IS_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  message(FATAL_ERROR "staged_modes.cmake: no staging folder (${CPACK_TEMPORARY_INSTALL_DIRECTORY})")
endif()
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
set(open_for_all OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                 WORLD_EXECUTE)
file(CHMOD "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" PERMISSIONS ${open_for_all})
foreach(path IN LISTS staged)
  if(IS_SYMLINK "${path}")
    continue()
  endif()
  if(IS_DIRECTORY "${path}")
    file(CHMOD "${path}" PERMISSIONS ${open_for_all})
  else()
    # The programs are what bin/ holds.
    cmake_path(GET path PARENT_PATH parent)
    cmake_path(GET parent FILENAME folder)
    if(folder STREQUAL "bin")
      file(CHMOD "${path}" PERMISSIONS ${open_for_all})
    else()
      file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endif()
endforeach()
