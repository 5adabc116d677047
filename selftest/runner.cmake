# The test runner: a demo program of our own and the golden-output tests that
# run it (and the real program) as child processes.
add_executable(demo_runner demo_runner.cpp)
target_link_libraries(demo_runner PRIVATE runner)
project_warnings(demo_runner)
