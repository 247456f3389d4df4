# window_bench.py: the program's first paint and idle memory (PSS of it and
# its web processes) against a bare GTK + WebKitGTK window (window_floor),
# side by side under Xvfb. Run: bench/window_bench.py BUILD/bin
# window_stream_bench.py: long replies, Enter to send and memory over 100 turns,
# against window_floor showing the same HTML. Run: bench/window_stream_bench.py BUILD/bin
if(TARGET tarnwick)
  pkg_check_modules(WINDOW_FLOOR REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
  add_executable(window_floor ${CMAKE_CURRENT_LIST_DIR}/window_floor.cpp)
  target_link_libraries(window_floor PRIVATE PkgConfig::WINDOW_FLOOR)
  set_target_properties(window_floor PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  add_dependencies(window_floor tarnwick)
endif()
