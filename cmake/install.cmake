# Installation and packages, included from the root CMakeLists.txt.
#
# `cmake --install` puts the program in bin/; on Linux also the manual page in
# share/man/man1 and the README, the changelog and the licence note in
# share/doc/targetsweep, on Windows the README and CHANGELOG.md beside bin/. CPack makes a
# .tar.gz and a .deb on Linux and a .zip on Windows, in packages/ of the build tree, all
# named with the project's version. The program is stripped when it is linked, its
# debugging information kept beside it in the build tree (cmake/debug_info.cmake); every
# package is dated by the commit it is made from and lists its files in sorted order, so
# that two builds of one commit give the same bytes.

if(NOT TARGET targetsweep)
  return()  # the simulated build has no program to install
endif()

include(GNUInstallDirs)
# The Debian package's maintainer, who signs its changelog too. The project has no address
# of its own yet: a release should set its own.
set(TARGETSWEEP_MAINTAINER "targetsweep developers <targetsweep@example.invalid>" CACHE STRING
  "Maintainer of the Linux packages, as \"Name <address>\"")

# Folders that cmake --install creates get the same permissions whatever the umask of the
# build; in the packages, cmake/staged_modes.cmake sets every mode outright.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS targetsweep RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          DESTINATION .)
else()
  # Debian keeps manual pages and changelogs compressed with gzip -9n, which stores no
  # name and no date, so the same text gives the same bytes.
  find_program(TARGETSWEEP_GZIP gzip REQUIRED)
  set(doc_dir ${PROJECT_BINARY_DIR}/doc)
  configure_file(${PROJECT_SOURCE_DIR}/doc/targetsweep.1.in ${doc_dir}/targetsweep.1 @ONLY)
  add_custom_command(OUTPUT ${doc_dir}/targetsweep.1.gz
    COMMAND ${TARGETSWEEP_GZIP} -9nkf ${doc_dir}/targetsweep.1
    DEPENDS ${doc_dir}/targetsweep.1
    VERBATIM)
  add_custom_command(OUTPUT ${doc_dir}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md
            -DPACKAGE=${PROJECT_NAME} -DMAINTAINER=${TARGETSWEEP_MAINTAINER}
            -DOUTPUT=${doc_dir}/changelog -P ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
    COMMAND ${TARGETSWEEP_GZIP} -9nkf ${doc_dir}/changelog
    DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
    VERBATIM)
  add_custom_target(targetsweep_docs ALL
    DEPENDS ${doc_dir}/targetsweep.1.gz ${doc_dir}/changelog.gz)
  install(FILES ${doc_dir}/targetsweep.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${doc_dir}/changelog.gz
                ${PROJECT_SOURCE_DIR}/doc/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME targetsweep)
set(CPACK_PACKAGE_VENDOR "targetsweep developers")
set(CPACK_PACKAGE_CONTACT "${TARGETSWEEP_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Lines as a package manager shows them, each short enough for an 80-column terminal.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "targetsweep walks the directory trees it is given and deletes the"
  "build-output directory (target) of every Cargo project in them, printing"
  "each one's path before deleting it. It never follows a link out of a tree"
  "and stops at the first deletion that fails.")
# No licence has been chosen; the note says so wherever a package asks for one.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/doc/copyright)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGE_CHECKSUM SHA256)
# Dated by the commit, and the archives written again in sorted order.
set(CPACK_TARGETSWEEP_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_project.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/staged_modes.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/reproducible_archives.cmake)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x86_64)  # the one Windows the program is built for
else()
  set(CPACK_GENERATOR TGZ DEB)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" CPACK_SYSTEM_NAME)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The C and C++ runtimes it links against, as dpkg-shlibdeps reads them off the program.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})

include(CPack)
