# The fuzz targets' invariant checks as a library: the fuzz build links them into the targets,
# and every build links them into the test that replays the seed corpus.
if(NOT TARGET fuzz_checks)
    add_library(fuzz_checks STATIC
        ${CMAKE_CURRENT_LIST_DIR}/checks.cpp
        ${CMAKE_CURRENT_LIST_DIR}/connection_checks.cpp
        ${CMAKE_CURRENT_LIST_DIR}/parser_checks.cpp
        ${CMAKE_CURRENT_LIST_DIR}/path_checks.cpp
        ${CMAKE_CURRENT_LIST_DIR}/replies.cpp
    )
    target_link_libraries(fuzz_checks PUBLIC http)
endif()
