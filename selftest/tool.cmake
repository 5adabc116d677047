# The reference brelk, driven as a child process.

# Under wine the host file system is drive Z:.
set(_tool_selftest_brelk "$<TARGET_FILE:brelk>")
if(WIN32 AND CMAKE_CROSSCOMPILING)
  set(_tool_selftest_brelk "Z:$<TARGET_FILE:brelk>")
endif()

add_library(tool_harness STATIC "${CMAKE_CURRENT_LIST_DIR}/tool_harness.cpp")
target_link_libraries(tool_harness PUBLIC platform test_support json)
target_compile_definitions(tool_harness PRIVATE "BRELK_PATH=\"${_tool_selftest_brelk}\"")
add_dependencies(tool_harness brelk)
project_warnings(tool_harness)

function(tool_selftest name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE tool_harness text GTest::gtest_main)
  project_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
endfunction()

tool_selftest(tool_commands_test "${CMAKE_CURRENT_LIST_DIR}/tool_commands_test.cpp")
tool_selftest(tool_stress_test "${CMAKE_CURRENT_LIST_DIR}/tool_stress_test.cpp")
tool_selftest(tool_faults_test "${CMAKE_CURRENT_LIST_DIR}/tool_faults_test.cpp")
tool_selftest(tool_recovery_test "${CMAKE_CURRENT_LIST_DIR}/tool_recovery_test.cpp")
tool_selftest(tool_prune_test "${CMAKE_CURRENT_LIST_DIR}/tool_prune_test.cpp")
target_link_libraries(tool_prune_test PRIVATE brelk_core)

# Wine starts processes far more slowly: one round there, several natively.
if(WIN32)
  set_tests_properties(tool_stress_test PROPERTIES ENVIRONMENT "TOOL_STRESS_ROUNDS=1")
else()
  set_tests_properties(tool_stress_test PROPERTIES ENVIRONMENT "TOOL_STRESS_ROUNDS=6")
endif()
