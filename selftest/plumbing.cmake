# The sandbox and tool plumbing, driven against a scripted stand-in tool.
add_executable(fake_tool "${CMAKE_CURRENT_LIST_DIR}/fake_tool.cpp")

# The support code takes the tool's path from tool_path(); here it names the
# stand-in.
set(TOOL_PATH_FOR_PLUMBING "${CMAKE_CURRENT_BINARY_DIR}/fake_tool${CMAKE_EXECUTABLE_SUFFIX}")
set_target_properties(fake_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
if(WIN32 AND CMAKE_CROSSCOMPILING)
  string(REPLACE "/" "\\" TOOL_PATH_FOR_PLUMBING "Z:${TOOL_PATH_FOR_PLUMBING}")
endif()
add_tool_program(plumbing_test "${TOOL_PATH_FOR_PLUMBING}" "${CMAKE_CURRENT_LIST_DIR}/plumbing_test.cpp")
target_link_libraries(plumbing_test PRIVATE GTest::gtest_main)
if(NOT WIN32)
  target_sources(plumbing_test PRIVATE "${CMAKE_CURRENT_LIST_DIR}/plumbing_posix_test.cpp")
endif()
add_dependencies(plumbing_test fake_tool)
add_test(NAME plumbing_test COMMAND plumbing_test)
