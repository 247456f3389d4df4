# The provider interface, the chat-completions clients, the retry wrapper and
# the factory. tw_session and tw_json are named because tw_llm does not list
# them yet.
tw_test(tw_llm_openai_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/openai_request_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/openai_stream_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/openai_client_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/retry_test.cpp
  DEPS tw_llm tw_session tw_json tw_test_support
  LABELS sanitize)

tw_test(tw_llm_factory_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/factory_test.cpp
  DEPS tw_llm tw_config tw_session tw_json tw_test_support
  LABELS sanitize)

# Runs the official `openai` npm client (tests/peers) as a second decoder of the
# recorded streams; skips itself when node or the installed package is missing.
tw_test(tw_llm_openai_peer_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/openai_peer_test.cpp
  DEPS tw_llm tw_session tw_json tw_test_support)
