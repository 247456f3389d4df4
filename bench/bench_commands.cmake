if(TARGET tw_bench_support)
  add_executable(artifacts_bench ${CMAKE_CURRENT_LIST_DIR}/artifacts_bench.cpp)
  target_link_libraries(artifacts_bench PRIVATE tw_commands tw_bench_support)
endif()
