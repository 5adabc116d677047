# The built program run end to end against the reference tool, once per
# fault switch, with its whole report and exit status compared.

# The same program built against a tool path that names nothing.
set(_missing_tool "${CMAKE_CURRENT_BINARY_DIR}/no-such-brelk${CMAKE_EXECUTABLE_SUFFIX}")
if(WIN32 AND CMAKE_CROSSCOMPILING)
  string(REPLACE "/" "\\" _missing_tool "Z:${_missing_tool}")
endif()
add_tool_program(stream_hook_race_missing_tool "${_missing_tool}" "${PROJECT_SOURCE_DIR}/tests/stream_hook_race.cpp")

# The same program driving a tool that misbehaves in POSIX ways (a helper in a
# new session, a named pipe for a state file, a link out of its home).
if(NOT WIN32)
  add_executable(misbehaving_tool "${CMAKE_CURRENT_LIST_DIR}/misbehaving_tool.cpp")
  target_compile_definitions(misbehaving_tool PRIVATE "REFERENCE_TOOL=\"$<TARGET_FILE:brelk>\"")
  add_dependencies(misbehaving_tool brelk)
  project_warnings(misbehaving_tool)
  set_target_properties(misbehaving_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  add_tool_program(stream_hook_race_misbehaving "${CMAKE_CURRENT_BINARY_DIR}/misbehaving_tool"
                   "${PROJECT_SOURCE_DIR}/tests/stream_hook_race.cpp")
  add_dependencies(stream_hook_race_misbehaving misbehaving_tool)
  add_executable(closed_stdout "${CMAKE_CURRENT_LIST_DIR}/closed_stdout.cpp")
  project_warnings(closed_stdout)
endif()

add_executable(scenario_test "${CMAKE_CURRENT_LIST_DIR}/scenario_test.cpp")
target_link_libraries(scenario_test PRIVATE platform test_support GTest::gtest_main)
target_compile_definitions(scenario_test PRIVATE
  "RACE_PROGRAM=\"$<TARGET_FILE:stream_hook_race>\""
  "RACE_PROGRAM_MISSING_TOOL=\"$<TARGET_FILE:stream_hook_race_missing_tool>\""
  "REFERENCE_TOOL=\"$<TARGET_FILE:brelk>\""
  "README_PATH=\"${PROJECT_SOURCE_DIR}/README.md\"")
add_dependencies(scenario_test stream_hook_race stream_hook_race_missing_tool brelk)
if(NOT WIN32)
  target_compile_definitions(scenario_test PRIVATE
    "RACE_PROGRAM_MISBEHAVING=\"$<TARGET_FILE:stream_hook_race_misbehaving>\""
    "CLOSED_STDOUT=\"$<TARGET_FILE:closed_stdout>\"")
  add_dependencies(scenario_test stream_hook_race_misbehaving closed_stdout)
endif()
project_warnings(scenario_test)

# One CTest entry per scenario so they run side by side.
set(_scenarios healthy duplicate drop stream_twice no_info late_info bad_info
    sid_number sid_missing send_fail hook_fail ignore_stop crlf noisy stderr_flood grandchild
    missing_tool)
if(NOT WIN32)
  list(APPEND _scenarios report_into_closed_pipe listing_into_closed_pipe session_helper fifo_info latin1_banner link_out)
endif()
foreach(_scenario IN LISTS _scenarios)
  add_test(NAME scenario.${_scenario}
           COMMAND scenario_test "--gtest_filter=*/ScenarioTest.*/${_scenario}")
endforeach()

# Interrupted runs (POSIX signals sent to the program's process group).
if(NOT WIN32)
  foreach(_case IN ITEMS sigint_before_info sigterm_during_delivery_wait sighup_during_delivery_wait)
    add_test(NAME interrupt.${_case}
             COMMAND scenario_test "--gtest_filter=*/InterruptTest.*/${_case}")
  endforeach()
endif()

# The sample reports shown in README.md, against real runs.
foreach(_sample IN ITEMS passing failing)
  add_test(NAME readme.${_sample}
           COMMAND scenario_test "--gtest_filter=Readme/ReadmeSampleTest.*/${_sample}")
endforeach()

# scripts/stress is a Linux tool: its output in a log and on a terminal.
if(NOT WIN32)
  add_test(NAME scripts.stress
           COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/stress_script_test.sh"
                   "${PROJECT_SOURCE_DIR}/scripts/stress" "$<TARGET_FILE:stream_hook_race>")
endif()
