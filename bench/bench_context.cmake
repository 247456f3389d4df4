add_executable(context_fit_bench ${CMAKE_CURRENT_LIST_DIR}/context_fit_bench.cpp)
target_link_libraries(context_fit_bench PRIVATE tw_context tw_session fmt::fmt)
