# The test runner: a demo program of our own and the golden-output tests that
# run it (and the real program) as child processes.
add_executable(demo_runner demo_runner.cpp)
target_link_libraries(demo_runner PRIVATE runner)
project_warnings(demo_runner)

add_executable(runner_golden_test runner_golden_test.cpp)
target_link_libraries(runner_golden_test PRIVATE runner platform test_support GTest::gtest_main)
target_compile_definitions(runner_golden_test PRIVATE
  DEMO_RUNNER_EXE="$<TARGET_FILE:demo_runner>"
  PROGRAM_EXE="$<TARGET_FILE:stream_hook_race>")
add_dependencies(runner_golden_test demo_runner stream_hook_race)
project_warnings(runner_golden_test)
add_test(NAME runner_golden_test COMMAND runner_golden_test)

# Terminals and full devices exist only on POSIX.
if(NOT WIN32)
  add_executable(runner_pty_test runner_pty_test.cpp)
  target_link_libraries(runner_pty_test PRIVATE platform test_support GTest::gtest_main)
  target_compile_definitions(runner_pty_test PRIVATE DEMO_RUNNER_EXE="$<TARGET_FILE:demo_runner>")
  add_dependencies(runner_pty_test demo_runner)
  project_warnings(runner_pty_test)
  add_test(NAME runner_pty_test COMMAND runner_pty_test)
endif()

add_executable(runner_junit_test runner_junit_test.cpp)
target_link_libraries(runner_junit_test PRIVATE platform test_support GTest::gtest_main)
target_compile_definitions(runner_junit_test PRIVATE DEMO_RUNNER_EXE="$<TARGET_FILE:demo_runner>")
add_dependencies(runner_junit_test demo_runner)
project_warnings(runner_junit_test)
add_test(NAME runner_junit_test COMMAND runner_junit_test)

add_executable(runner_cli_test runner_cli_test.cpp)
target_link_libraries(runner_cli_test PRIVATE runner GTest::gtest_main)
project_warnings(runner_cli_test)
add_test(NAME runner_cli_test COMMAND runner_cli_test)

# A report write that fails while a test still runs (POSIX: a closed pipe).
if(NOT WIN32)
  add_executable(demo_runner_slow demo_runner_slow.cpp)
  target_link_libraries(demo_runner_slow PRIVATE runner)
  project_warnings(demo_runner_slow)
  add_executable(runner_write_failure_test runner_write_failure_test.cpp)
  target_link_libraries(runner_write_failure_test PRIVATE platform GTest::gtest_main)
  target_compile_definitions(runner_write_failure_test PRIVATE
    DEMO_RUNNER_SLOW_EXE="$<TARGET_FILE:demo_runner_slow>")
  add_dependencies(runner_write_failure_test demo_runner_slow)
  project_warnings(runner_write_failure_test)
  add_test(NAME runner_write_failure_test COMMAND runner_write_failure_test)
endif()

add_executable(runner_record_test runner_record_test.cpp)
target_link_libraries(runner_record_test PRIVATE runner GTest::gtest_main)
target_compile_definitions(runner_record_test PRIVATE SOURCE_ROOT="${PROJECT_SOURCE_DIR}/")
project_warnings(runner_record_test)
add_test(NAME runner_record_test COMMAND runner_record_test)
