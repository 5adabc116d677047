# The soak program's bookkeeping, and the program itself run end to end.

add_executable(soak_tally_test "${CMAKE_CURRENT_LIST_DIR}/soak_tally_test.cpp"
                               "${PROJECT_SOURCE_DIR}/tests/stream_hook_soak_tally.cpp")
target_include_directories(soak_tally_test PRIVATE "${PROJECT_SOURCE_DIR}")
target_link_libraries(soak_tally_test PRIVATE text GTest::gtest_main)
project_warnings(soak_tally_test)
add_test(NAME soak_tally_test COMMAND soak_tally_test)
