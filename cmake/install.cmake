# Installation and packages, included from the root CMakeLists.txt.
#
# `cmake --install` puts the program in bin/; on Linux also the manual page in
# share/man/man1 and the README with the licence note in share/doc/targetsweep, on
# Windows the README beside bin/. CPack makes a .tar.gz and a .deb on Linux and a .zip on
# Windows, in packages/ of the build tree, all named with the project's version.

if(NOT TARGET targetsweep)
  return()  # the simulated build has no program to install
endif()

include(GNUInstallDirs)
install(TARGETS targetsweep RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
else()
  set(targetsweep_man_page ${PROJECT_BINARY_DIR}/doc/targetsweep.1)
  configure_file(${PROJECT_SOURCE_DIR}/doc/targetsweep.1.in ${targetsweep_man_page} @ONLY)
  install(FILES ${targetsweep_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/doc/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME targetsweep)
set(CPACK_PACKAGE_VENDOR "targetsweep developers")
set(CPACK_PACKAGE_CONTACT "targetsweep developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Lines as a package manager shows them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "targetsweep walks the directory trees it is given and deletes the build-output"
  "directory (target) of every Cargo project in them, printing each one's path before"
  "deleting it. It never follows a link out of a tree and stops at the first deletion"
  "that fails.")
# No licence has been chosen; the note says so wherever a package asks for one.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/doc/copyright)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGE_CHECKSUM SHA256)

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
