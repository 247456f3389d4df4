tw_fuzzer(fuzz_sse SOURCES ${PROJECT_SOURCE_DIR}/tests/llm/http_sse_fuzz.cpp DEPS tw_llm)
