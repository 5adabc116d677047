# The soak program's bookkeeping, and the program itself run end to end.

add_executable(soak_tally_test "${CMAKE_CURRENT_LIST_DIR}/soak_tally_test.cpp"
                               "${PROJECT_SOURCE_DIR}/tests/stream_hook_soak_tally.cpp")
target_include_directories(soak_tally_test PRIVATE "${PROJECT_SOURCE_DIR}")
target_link_libraries(soak_tally_test PRIVATE text GTest::gtest_main)
project_warnings(soak_tally_test)
add_test(NAME soak_tally_test COMMAND soak_tally_test)

add_executable(soak_scenario_test "${CMAKE_CURRENT_LIST_DIR}/soak_scenario_test.cpp")
target_link_libraries(soak_scenario_test PRIVATE platform test_support GTest::gtest_main)
target_compile_definitions(soak_scenario_test PRIVATE
  "SOAK_PROGRAM=\"$<TARGET_FILE:stream_hook_soak>\""
  "RACE_PROGRAM=\"$<TARGET_FILE:stream_hook_race>\"")
add_dependencies(soak_scenario_test stream_hook_soak stream_hook_race brelk)
project_warnings(soak_scenario_test)
# One entry per case so they run side by side.
foreach(_case IN ITEMS HealthyToolPasses RareDropShowsExactlyTheLostMarkers RareDuplicateShowsDuplicatedMarkers
                       RaceProgramMostlyPassesWithTheRareFaults TimelineOfARealRun)
  add_test(NAME soak_scenario.${_case} COMMAND soak_scenario_test "--gtest_filter=SoakScenario.${_case}")
endforeach()
add_test(NAME soak_scenario.bad_settings COMMAND soak_scenario_test "--gtest_filter=Cases/SoakBadSetting.*")
