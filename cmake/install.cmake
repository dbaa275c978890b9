# Install rules and the Debian package (CPack DEB) of the server.
#
# cmake --install puts under the prefix: bin/vantorel, share/man/man8/vantorel.8.gz, the
# example data files under share/doc/vantorel/examples, the copyright file and the changelog
# beside them, the systemd unit under lib/systemd/system, the logrotate snippet under
# etc/logrotate.d, the configuration file under etc/vantorel and the old settings under
# etc/default. With the prefix /usr (as in the package) the last three go to /etc instead.

include(GNUInstallDirs)

install(TARGETS vantorel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian keeps manual pages and changelogs compressed; -n leaves out the time stamp so the
# file is the same for every build. Makes OUT from SOURCE in the build, as target TARGET.
function(vantorel_gzip source out target)
  add_custom_command(
    OUTPUT ${out}
    COMMAND sh -c "gzip -9 -n -c \"$0\" > \"$1\"" ${source} ${out}
    DEPENDS ${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${out})
endfunction()

set(VANTOREL_MAN_GZ ${CMAKE_BINARY_DIR}/vantorel.8.gz)
vantorel_gzip(${CMAKE_SOURCE_DIR}/doc/vantorel.8 ${VANTOREL_MAN_GZ} vantorel_manpage)
install(FILES ${VANTOREL_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# Whatever examples/ holds: the TNC command files, the welcome and password files.
file(GLOB VANTOREL_EXAMPLES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/*)
list(FILTER VANTOREL_EXAMPLES EXCLUDE REGEX "(~|\\.swp)$")
if(VANTOREL_EXAMPLES)
  install(FILES ${VANTOREL_EXAMPLES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()
# The licence as Debian keeps it, and the package's changelog (compressed the same way as
# the manual page).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(VANTOREL_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/changelog.gz)
vantorel_gzip(${CMAKE_SOURCE_DIR}/packaging/changelog ${VANTOREL_CHANGELOG_GZ} vantorel_changelog)
install(FILES ${VANTOREL_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(EXISTS ${CMAKE_SOURCE_DIR}/doc/OPERATING.md)
  install(FILES ${CMAKE_SOURCE_DIR}/doc/OPERATING.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The unit, the logrotate snippet and the settings files. Where they go depends on the prefix
# given at install time (cmake --install --prefix, or CPack's /usr), so it is worked out then:
# the unit names the program and the configuration file under that prefix, and the prefix
# /usr puts etc/ at /etc.
install(CODE "set(VANTOREL_PACKAGING_DIR \"${CMAKE_SOURCE_DIR}/packaging\")
set(VANTOREL_STAGE_DIR \"${CMAKE_BINARY_DIR}/packaging-stage\")")
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(vantorel_etc "/etc")
  else()
    set(vantorel_etc "${CMAKE_INSTALL_PREFIX}/etc")
  endif()
  file(READ "${VANTOREL_PACKAGING_DIR}/vantorel.service" vantorel_unit)
  string(REPLACE "/usr/bin/vantorel" "${CMAKE_INSTALL_PREFIX}/bin/vantorel"
         vantorel_unit "${vantorel_unit}")
  string(REPLACE "--config /etc/vantorel/" "--config ${vantorel_etc}/vantorel/"
         vantorel_unit "${vantorel_unit}")
  file(MAKE_DIRECTORY "${VANTOREL_STAGE_DIR}")
  file(WRITE "${VANTOREL_STAGE_DIR}/vantorel.service" "${vantorel_unit}")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${VANTOREL_STAGE_DIR}/vantorel.service")
  file(INSTALL DESTINATION "${vantorel_etc}/logrotate.d" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       RENAME vantorel FILES "${VANTOREL_PACKAGING_DIR}/vantorel.logrotate")
  # Both can hold the fallback password (the configuration file the passcode too): readable
  # by the owner and the group only. postinst gives them to root and the group vantorel.
  file(INSTALL DESTINATION "${vantorel_etc}/default" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
       RENAME vantorel FILES "${VANTOREL_PACKAGING_DIR}/vantorel.default")
  file(INSTALL DESTINATION "${vantorel_etc}/vantorel" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
       FILES "${VANTOREL_PACKAGING_DIR}/vantorel.toml")
]])

# ---- Debian package ----------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantorel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# A build directory made before may still hold the old localhost address, which lintian
# refuses: it gets the new one.
set(VANTOREL_MAINTAINER_DEFAULT "vantorel developers <vantorel@example.org>")
set(VANTOREL_PACKAGE_MAINTAINER "${VANTOREL_MAINTAINER_DEFAULT}"
    CACHE STRING "Maintainer field of the Debian package")
if(VANTOREL_PACKAGE_MAINTAINER MATCHES "@localhost>$")
  set(VANTOREL_PACKAGE_MAINTAINER "${VANTOREL_MAINTAINER_DEFAULT}"
      CACHE STRING "Maintainer field of the Debian package" FORCE)
endif()
set(CPACK_PACKAGE_CONTACT "${VANTOREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "APRS gateway between a TNC and Internet clients")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Relays every packet that a TNC on a serial port receives to the TCP
clients connected to the server, and what the clients send to all of them.
It keeps a history of recent packets for clients that connect later, lets a
client log in to control the TNC remotely, and runs as a system service
that starts at boot, with its settings in one configuration file.")
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/postrm ${CMAKE_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The install runs with the prefix /usr into a staging DESTDIR, so that the files for /etc
# land in /etc of the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
