# remote_stream_bench: a 50,000-chunk turn through the remote connection
# (loopback WebSocket to our agent) beside the embedded connection, one run.
if(TARGET tw_test_support AND TARGET tw_remote_agent_server)
  add_executable(remote_stream_bench ${CMAKE_CURRENT_LIST_DIR}/remote_stream_bench.cpp)
  target_link_libraries(remote_stream_bench PRIVATE tw_connection tw_remote_agent_server tw_bench_support
                        tw_test_support tw_test_files fmt::fmt)
endif()
