# Tests of the platform layer, and the tiny child program they start.
add_executable(selftest_child child_main.cpp)
target_link_libraries(selftest_child PRIVATE platform)
project_warnings(selftest_child)

# The tests find the child program by this path; under wine the host file
# system is drive Z:.
set(_platform_selftest_child "$<TARGET_FILE:selftest_child>")
if(WIN32 AND CMAKE_CROSSCOMPILING)
  set(_platform_selftest_child "Z:$<TARGET_FILE:selftest_child>")
endif()

function(platform_selftest name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE platform test_support gtest_main)
  target_compile_definitions(${name} PRIVATE "SELFTEST_CHILD=\"${_platform_selftest_child}\"")
  add_dependencies(${name} selftest_child)
  project_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
endfunction()

platform_selftest(platform_process_test platform_process_test.cpp)
platform_selftest(platform_fs_test platform_fs_test.cpp)
platform_selftest(platform_buffer_test platform_buffer_test.cpp)
platform_selftest(platform_lock_test platform_lock_test.cpp)
platform_selftest(platform_error_test platform_error_test.cpp)
if(NOT WIN32)
  platform_selftest(platform_process_posix_test platform_process_posix_test.cpp)
  platform_selftest(platform_fs_posix_test platform_fs_posix_test.cpp)
endif()
