find_package(simdjson REQUIRED)
add_executable(bench_json ${CMAKE_CURRENT_SOURCE_DIR}/json_read_bench.cpp)
target_link_libraries(bench_json PRIVATE tw_json tw_session benchmark::benchmark simdjson::simdjson nlohmann_json::nlohmann_json)
