# Install rules and the Debian package, included by the root CMakeLists.txt.
#
# `cmake --install build` (prefix /usr/local) and the package (`cpack -G DEB` in the build
# directory, prefix /usr) install the same files:
#   sbin/backend                       a daemon, so sbin, and its manual page in section 8
#   share/man/man8/backend.8.gz
#   lib/systemd/system/backend.service, backend.socket   the service and the socket it listens on
#   <sysconfdir>/default/backend       the unit's environment file: /etc for the prefix /usr,
#                                      PREFIX/etc otherwise (GNU's rule)
#   share/doc/backend/copyright, changelog.gz
include(GNUInstallDirs)

install(TARGETS backend RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# Debian's policy: manual pages compressed with gzip -9n, no name or time stamp inside, so that
# two builds of the package are the same bytes.
set(backendManPage ${CMAKE_CURRENT_BINARY_DIR}/backend.8.gz)
add_custom_command(OUTPUT ${backendManPage}
    COMMAND gzip -9n -c ${CMAKE_CURRENT_LIST_DIR}/backend.8 > ${backendManPage}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/backend.8
    VERBATIM)
set(backendChangelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${backendChangelog}
    COMMAND gzip -9n -c ${CMAKE_CURRENT_LIST_DIR}/debian/changelog > ${backendChangelog}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog
    VERBATIM)
add_custom_target(backend_docs ALL DEPENDS ${backendManPage} ${backendChangelog})
# Building just the server (as scripts/start does) is enough for cmake --install.
add_dependencies(backend backend_docs)
install(FILES ${backendManPage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${backendChangelog}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/backend)
# The socket names no installed file, so it is the same for every prefix.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/backend.socket DESTINATION lib/systemd/system)

# deploy/backend.service is the unit for the default prefix, so that it can be copied as it is;
# an install under another prefix gets it with that prefix's paths in the two lines that name
# installed files. A unit that no longer has them exactly would install unchanged and wrong.
file(READ ${CMAKE_CURRENT_LIST_DIR}/backend.service backendUnit)
foreach(line "ExecStart=/usr/local/sbin/backend" "EnvironmentFile=-/usr/local/etc/default/backend")
    string(FIND "${backendUnit}" "\n${line}\n" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "deploy/backend.service has no line '${line}'")
    endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/backend.service)
install(CODE "set(backendDeployDir [[${CMAKE_CURRENT_LIST_DIR}]])
set(backendStageDir [[${CMAKE_CURRENT_BINARY_DIR}/install-stage]])
set(backendSbinDir [[${CMAKE_INSTALL_SBINDIR}]])")
install(CODE [[
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
        set(sysconfDir /etc)
    else()
        set(sysconfDir ${CMAKE_INSTALL_PREFIX}/etc)
    endif()
    file(READ ${backendDeployDir}/backend.service unit)
    string(REPLACE "\nExecStart=/usr/local/sbin/backend\n"
        "\nExecStart=${CMAKE_INSTALL_PREFIX}/${backendSbinDir}/backend\n" unit "${unit}")
    string(REPLACE "\nEnvironmentFile=-/usr/local/etc/default/backend\n"
        "\nEnvironmentFile=-${sysconfDir}/default/backend\n" unit "${unit}")
    # A directory of this install's own: installs from one build may run at the same time.
    string(RANDOM LENGTH 16 stage)
    set(stage ${backendStageDir}/${stage})
    file(WRITE ${stage}/backend.service "${unit}")
    file(INSTALL DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system TYPE FILE
        FILES ${stage}/backend.service)
    file(REMOVE_RECURSE ${stage})
    file(INSTALL DESTINATION ${sysconfDir}/default TYPE FILE RENAME backend
        FILES ${backendDeployDir}/backend.default)
]])

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME backend)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(BACKEND_PACKAGE_MAINTAINER "backend maintainers <backend@example.org>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BACKEND_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP/1.1 time server")
# Lines of at most 80 characters, as Debian's tools show them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "A small HTTP/1.1 server with one route: /clock answers with the Unix time"
    "in microseconds divided by ten million, with six decimals. Every other"
    "request gets standard HTTP/1.1 behaviour: redirects to canonical paths,"
    "not-found replies, limits, persistent and pipelined connections."
    ""
    "It listens on one port, BACKEND_PORT in /etc/default/backend, and runs as a"
    "sandboxed systemd service under a dynamic user.")
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps reads the binary's needed libraries and writes the Depends line with the
# versions the symbols require.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_BACKEND_CHANGELOG ${CMAKE_CURRENT_LIST_DIR}/debian/changelog)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack.cmake)
include(CPack)
