tw_fuzzer(fuzz_json SOURCES ${PROJECT_SOURCE_DIR}/tests/json/fuzz_json.cpp DEPS tw_json tw_text)
target_include_directories(fuzz_json PRIVATE ${PROJECT_SOURCE_DIR}/tests)
