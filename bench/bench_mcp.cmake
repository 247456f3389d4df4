# mcp_bench: a tool call's round trip to server-everything over stdio, our MCP
# client against the SDK's own client (node), side by side in one run.
add_executable(mcp_bench ${CMAKE_CURRENT_LIST_DIR}/mcp_bench.cpp)
target_link_libraries(mcp_bench PRIVATE tw_mcp tw_runtime fmt::fmt nlohmann_json::nlohmann_json)
target_compile_definitions(mcp_bench PRIVATE TW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
