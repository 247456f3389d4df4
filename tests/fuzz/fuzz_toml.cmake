tw_fuzzer(fuzz_toml SOURCES ${PROJECT_SOURCE_DIR}/tests/toml/fuzz_toml.cpp DEPS tw_toml tw_config)
target_include_directories(fuzz_toml PRIVATE ${PROJECT_SOURCE_DIR}/tests)
