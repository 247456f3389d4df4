# llm_stream_bench: a long streamed reply per provider API, decoded by our
# client (llm_stream_bench_client, a child process) and by the official npm
# client, measured side by side. The loopback server comes from the test
# support library, built with the tests.
if(TARGET tw_test_support)
  add_executable(llm_stream_bench_client ${CMAKE_CURRENT_LIST_DIR}/llm_stream_bench_client.cpp)
  target_link_libraries(llm_stream_bench_client PRIVATE tw_llm tw_config tw_session tw_json fmt::fmt)

  add_executable(llm_stream_bench ${CMAKE_CURRENT_LIST_DIR}/llm_stream_bench.cpp)
  target_link_libraries(llm_stream_bench PRIVATE tw_json tw_test_support tw_bench_support fmt::fmt)
  add_dependencies(llm_stream_bench llm_stream_bench_client)
endif()
