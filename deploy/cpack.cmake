# Read by cpack as it runs (CPACK_PROJECT_CONFIG_FILE). The package's time stamps are the date
# of the changelog's latest entry unless SOURCE_DATE_EPOCH is set, so that two builds of one
# version are the same bytes with no setting by hand, from a git checkout or a tarball alike.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(COMMAND dpkg-parsechangelog -l "${CPACK_BACKEND_CHANGELOG}" -S Timestamp
        OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
    if(NOT result EQUAL 0 OR NOT stamp MATCHES "^[0-9]+$")
        message(FATAL_ERROR "no date in ${CPACK_BACKEND_CHANGELOG} (dpkg-parsechangelog: ${result})")
    endif()
    set(ENV{SOURCE_DATE_EPOCH} ${stamp})
endif()
