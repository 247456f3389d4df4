# mcp_bench: a tool call's round trip to server-everything over stdio, our MCP
# client against the SDK's own client (node), side by side in one run.
# It finds the SDK script and the server through the test support's paths.
if(TARGET tw_test_files)
  add_executable(mcp_bench ${CMAKE_CURRENT_LIST_DIR}/mcp_bench.cpp)
  target_link_libraries(mcp_bench PRIVATE tw_mcp tw_runtime tw_test_files fmt::fmt nlohmann_json::nlohmann_json)
endif()
