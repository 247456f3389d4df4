add_executable(read_file_bench ${CMAKE_CURRENT_LIST_DIR}/read_file_bench.cpp)
target_link_libraries(read_file_bench PRIVATE tw_tools tw_runtime)
