# The loopback server comes from the test support library, built with the tests.
if(TARGET tw_test_support)
  add_executable(http_sse_bench ${CMAKE_CURRENT_LIST_DIR}/http_sse_bench.cpp)
  target_link_libraries(http_sse_bench PRIVATE tw_llm tw_test_support tw_bench_support)
endif()
