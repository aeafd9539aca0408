# Installation and the Debian package: the program, its manual page and README,
# a systemd unit that runs it headless with the user that sysusers.d declares
# for it, and an example configuration.
# `cmake --install <build> [--prefix P]` installs the files under any prefix;
# `cpack -G DEB` makes the package, always with the prefix /usr, whatever the
# build's own prefix is.
include(GNUInstallDirs)

set(CUTLEDGER_PACKAGE_MAINTAINER "cutledger developers <maintainers@example.org>" CACHE STRING
    "the Debian package's Maintainer field: a name and an address in angle brackets")
if(NOT CUTLEDGER_PACKAGE_MAINTAINER MATCHES "^[^<>\"\\\\]+ <[^<> \"\\\\]+@[^<> \"\\\\]+>$")
  message(FATAL_ERROR "CUTLEDGER_PACKAGE_MAINTAINER must read \"Name <address>\"")
endif()

if(CUTLEDGER_VERSION MATCHES "^[0-9]")
  set(CPACK_PACKAGE_VERSION ${CUTLEDGER_VERSION})
else()
  set(CPACK_PACKAGE_VERSION "0.0.0~${CUTLEDGER_VERSION}")
endif()

install(TARGETS cutledger RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/config.example.json DESTINATION ${CMAKE_INSTALL_DATADIR}/cutledger)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Files whose text depends on where they are installed, or on what the build
# brought (the licences of the embedded web assets), are made when installing.
set(packaging_out ${CMAKE_BINARY_DIR}/packaging)
install(CODE "
  set(SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
  set(OUT \"${packaging_out}\")
  set(BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(NODE_MODULES \"${CMAKE_BINARY_DIR}/web/node_modules\")
  set(PROJECT_URL \"${CUTLEDGER_PROJECT_URL}\")
  set(MAINTAINER \"${CUTLEDGER_PACKAGE_MAINTAINER}\")
  set(VERSION \"${CPACK_PACKAGE_VERSION}\")
  include(\"${CMAKE_SOURCE_DIR}/packaging/install_files.cmake\")
")
install(FILES ${packaging_out}/cutledger.service DESTINATION lib/systemd/system)
install(FILES packaging/cutledger.sysusers DESTINATION lib/sysusers.d RENAME cutledger.conf)
install(FILES ${packaging_out}/cutledger.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${packaging_out}/copyright ${packaging_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME cutledger)
set(CPACK_PACKAGE_VENDOR "cutledger")
set(CPACK_PACKAGE_CONTACT "${CUTLEDGER_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CUTLEDGER_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cut and on-air time counter for vision mixers")
# Lines of the extended description stay within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "cutledger watches which camera a vision mixer puts on air (an ATEM switcher
or a TSL UMD tally sender), counts cuts and on-air time per camera and shows
them in a terminal, on a web dashboard and in JSON files and edit lists.")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CUTLEDGER_PROJECT_URL}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are the packages of the shared libraries the executable
# links, as dpkg-shlibdeps finds them (the check below makes it required), and
# the helpers the maintainer scripts call: the systemd ones, and
# systemd-sysusers, which makes the service's user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "init-system-helpers (>= 1.54~), systemd | systemd-standalone-sysusers | systemd-sysusers")
# The package's own checks, run by cpack before it builds anything: the
# variables reach the script through CPackConfig.cmake.
set(CPACK_CUTLEDGER_UPDATE_BASE_URL "${CUTLEDGER_UPDATE_BASE_URL}")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/package_checks.cmake)

set(maintainer_scripts)
foreach(script postinst prerm postrm)
  configure_file(packaging/${script} ${packaging_out}/${script} COPYONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  list(APPEND maintainer_scripts ${packaging_out}/${script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${maintainer_scripts})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
