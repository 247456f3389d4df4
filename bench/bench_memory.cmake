# memory_bench: the memory operations at 20,000 notes with 1,536-dimension
# vectors, each timed with the statement form in use and with the per-note
# NOT EXISTS probe form, in the same run. The loopback embeddings API comes
# from the test support library, built with the tests.
if(TARGET tw_test_support)
  add_executable(memory_bench ${CMAKE_CURRENT_LIST_DIR}/memory_bench.cpp)
  target_link_libraries(memory_bench PRIVATE tw_memory tw_config tw_json tw_test_support fmt::fmt)
endif()
