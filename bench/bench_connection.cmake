# embedded_stream_bench: the embedded connection's cost per streamed chunk,
# beside the model client alone and the agent over ACP alone (acp_stream_bench's
# servers and agent side, run through its command line).
if(TARGET tw_test_support)
  add_executable(embedded_stream_bench ${CMAKE_CURRENT_LIST_DIR}/embedded_stream_bench.cpp)
  target_link_libraries(embedded_stream_bench PRIVATE tw_commands tw_connection tw_test_support tw_test_files tw_bench_support
                        fmt::fmt)
  add_dependencies(embedded_stream_bench acp_stream_bench llm_stream_bench_client tarnwick-acp)
endif()

# turns_memory_bench: the backend's memory over 100 turns of one session,
# driven through the dispatcher against a loopback provider.
if(TARGET tw_test_support)
  add_executable(turns_memory_bench ${CMAKE_CURRENT_LIST_DIR}/turns_memory_bench.cpp)
  target_link_libraries(turns_memory_bench PRIVATE tw_dispatch tw_commands tw_connection tw_test_support)
  target_include_directories(turns_memory_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support)
endif()
