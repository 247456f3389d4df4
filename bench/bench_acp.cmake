# acp_stream_bench: the agent's own cost per streamed chunk, tarnwick-acp
# against the model client alone (llm_stream_bench_client), side by side.
if(TARGET tw_test_support)
  add_executable(acp_stream_bench ${CMAKE_CURRENT_LIST_DIR}/acp_stream_bench.cpp)
  target_link_libraries(acp_stream_bench PRIVATE tw_test_support tw_test_files tw_bench_support fmt::fmt)
  add_dependencies(acp_stream_bench llm_stream_bench_client tarnwick-acp)
endif()
