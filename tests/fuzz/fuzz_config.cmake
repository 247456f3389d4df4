# config.toml from text, and the "+++" front matter of subagent profiles.
foreach(target fuzz_config fuzz_frontmatter)
  tw_fuzzer(${target} SOURCES ${PROJECT_SOURCE_DIR}/tests/config/fuzz_config.cpp DEPS tw_config tw_toml)
endforeach()
target_compile_definitions(fuzz_frontmatter PRIVATE TW_FUZZ_FRONTMATTER)
