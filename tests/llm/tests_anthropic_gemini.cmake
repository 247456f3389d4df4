# The Anthropic Messages and Gemini clients, also as the factory builds them.
# tw_config, tw_session and tw_json are named because tw_llm does not list
# them yet.
tw_test(tw_llm_anthropic_gemini_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/anthropic_request_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/anthropic_stream_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/anthropic_client_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gemini_request_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gemini_stream_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gemini_client_test.cpp
  DEPS tw_llm tw_config tw_session tw_json tw_test_support
  LABELS sanitize)

# Runs the official `@anthropic-ai/sdk` and `@google/genai` npm clients
# (tests/peers) as second decoders of the recorded streams; skips itself when
# node or the installed packages are missing.
tw_test(tw_llm_anthropic_gemini_peer_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/anthropic_peer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gemini_peer_test.cpp
  DEPS tw_llm tw_session tw_json tw_test_support)
