# Install rules, included by the root CMakeLists.txt. `cmake --install build` (prefix
# /usr/local) installs:
#   sbin/backend                       a daemon, so sbin, and its manual page in section 8
#   share/man/man8/backend.8.gz
#   lib/systemd/system/backend.service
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
install(FILES ${backendManPage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${backendChangelog}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/backend)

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
