if(TARGET tw_bench_support)
  add_executable(artifacts_bench ${CMAKE_CURRENT_LIST_DIR}/artifacts_bench.cpp)
  target_link_libraries(artifacts_bench PRIVATE tw_commands tw_bench_support)
endif()

# session_commands_bench: the session commands on the embedded connection
# against the store's own listing and loading.
add_executable(session_commands_bench ${CMAKE_CURRENT_LIST_DIR}/session_commands_bench.cpp)
target_link_libraries(session_commands_bench PRIVATE tw_dispatch tw_commands tw_session)
target_include_directories(session_commands_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support)
