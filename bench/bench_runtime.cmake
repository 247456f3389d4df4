add_executable(bench_runtime ${CMAKE_CURRENT_SOURCE_DIR}/runtime_channel_bench.cpp)
target_link_libraries(bench_runtime PRIVATE tw_runtime benchmark::benchmark)
