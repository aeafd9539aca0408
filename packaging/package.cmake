# Installation and the Debian package: the program, its README, a systemd
# unit that runs it headless, and an example configuration for
# /etc/cutledger/. `cmake --install <build> [--prefix P]` installs the files;
# `cpack -G DEB` in a release build makes the package. Debian's layout wants
# the prefix /usr for a package (configure with -DCMAKE_INSTALL_PREFIX=/usr).
include(GNUInstallDirs)

install(TARGETS cutledger RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/config.example.json DESTINATION ${CMAKE_INSTALL_DOCDIR})

configure_file(packaging/cutledger.service.in ${CMAKE_BINARY_DIR}/packaging/cutledger.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/cutledger.service DESTINATION lib/systemd/system)

set(CPACK_PACKAGE_NAME cutledger)
set(CPACK_PACKAGE_VENDOR "cutledger")
set(CPACK_PACKAGE_CONTACT "cutledger developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "counts cuts and on-air time per camera from a vision mixer's tally")
set(CPACK_PACKAGE_DESCRIPTION
    "cutledger watches which camera an ATEM switcher or a TSL UMD tally sender puts on air, counts cuts and on-air time per camera and shows them in a terminal, on a web dashboard and in JSON files.")
if(CUTLEDGER_VERSION MATCHES "^[0-9]")
  set(CPACK_PACKAGE_VERSION ${CUTLEDGER_VERSION})
else()
  set(CPACK_PACKAGE_VERSION "0.0.0~${CUTLEDGER_VERSION}")
endif()
set(CPACK_GENERATOR DEB)
# The package holds the files where this build's unit expects them.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# The dependencies are the packages of the shared libraries the executable
# links, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
configure_file(packaging/postinst.in ${CMAKE_BINARY_DIR}/packaging/postinst @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
