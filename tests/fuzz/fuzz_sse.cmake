tw_fuzzer(fuzz_sse SOURCES ${PROJECT_SOURCE_DIR}/tests/http/sse_fuzz.cpp DEPS tw_http)
