# commands_bench: the session commands on the embedded connection against the
# store's own listing and loading.
add_executable(commands_bench ${CMAKE_CURRENT_LIST_DIR}/commands_bench.cpp)
target_link_libraries(commands_bench PRIVATE tw_commands tw_session)
target_include_directories(commands_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support)
