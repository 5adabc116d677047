# Windows-only tests of the Win32 twins: how a start is spelled for
# CreateProcessW, what children inherit, job objects, and the file system
# with UTF-16 paths. The portable platform tests run on Windows as well.
if(WIN32)
  add_executable(platform_win32_test
    platform_win32_command_line_test.cpp
    platform_win32_process_test.cpp
    platform_win32_system_test.cpp)
  target_link_libraries(platform_win32_test PRIVATE platform test_support gtest_main)
  if(TARGET selftest_child)
    # The tests start the child program found next to their own executable.
    add_dependencies(platform_win32_test selftest_child)
  endif()
  project_warnings(platform_win32_test)
  add_test(NAME platform_win32_test COMMAND platform_win32_test)
endif()
