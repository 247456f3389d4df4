// Reading chat-completions streams: the assembly rules fed one payload at a
// time (the recorded streams are replayed in client_contract_test.cpp).
#include <gtest/gtest.h>

#include <regex>

#include "llm/openai.hpp"
#include "provider_harness.hpp"

namespace tarnwick::llm {
namespace {

// Feeds payloads straight to the accumulators.
Result<LlmResponse> decode(std::initializer_list<std::string_view> payloads,
                           std::vector<StreamEvent>* events = nullptr) {
  auto [sender, receiver] = runtime::unbounded_channel<StreamEvent>();
  OpenAiStreamState state;
  for (std::string_view payload : payloads) {
    if (!state.on_payload(payload, sender)) break;
  }
  auto result = std::move(state).finish();
  if (events != nullptr) {
    // Every send was queued synchronously; drop the sender so the queue ends.
    { auto done = std::move(sender); }
    boost::asio::io_context io;
    test::run_awaitable(io, testing::drain(std::move(receiver), events));
  }
  return result;
}

const ContentBlock::ToolUse& tool_use(const LlmResponse& response, std::size_t i) {
  return std::get<ContentBlock::ToolUse>(response.message.content.at(i).value);
}

TEST(OpenAiStreamState, AssemblesToolCallsByIndex) {
  // Index 2 first: entries 0 and 1 are created empty; 0 later gets a name,
  // 1 never does and is dropped.
  auto response = decode({
      R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c2","function":{"name":"write","arguments":"{\"a\""}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"read"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"arguments":": 1}"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c1"}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":3,"id":"c3","function":{"name":"look"}},)"
      R"({"index":3,"function":{"name":"look","arguments":" \n\t "}}]},"finish_reason":"stop"}]})",
  });
  ASSERT_TRUE(response.has_value()) << response.error().debug();
  ASSERT_EQ(response->message.content.size(), 3u);
  // No id from the server: "call_" and a fresh simple UUID; no arguments: "{}".
  EXPECT_TRUE(std::regex_match(tool_use(*response, 0).id, std::regex("call_[0-9a-f]{32}")))
      << tool_use(*response, 0).id;
  EXPECT_EQ(tool_use(*response, 0).name, "read");
  EXPECT_EQ(tool_use(*response, 0).arguments, "{}");
  EXPECT_EQ(tool_use(*response, 1),
            (ContentBlock::ToolUse{"c2", "write", "{\"a\": 1}", std::nullopt}));
  // Names are appended, so a server repeating the name repeats it; blank
  // arguments become "{}".
  EXPECT_EQ(tool_use(*response, 2), (ContentBlock::ToolUse{"c3", "looklook", "{}", std::nullopt}));
  // "stop" stays EndTurn although the reply calls tools.
  EXPECT_EQ(response->stop_reason, StopReason::end_turn());
  EXPECT_NE(
      tool_use(*response, 0).id,
      tool_use(
          *decode(
              {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"read"}}]}}]})",
               "[DONE]"}),
          0)
          .id);
}

TEST(OpenAiStreamState, SkipsFragmentsBeyondTheIndexBound) {
  constexpr auto kBound = OpenAiStreamState::kMaxToolCallIndex;
  std::string last = R"({"choices":[{"delta":{"tool_calls":[{"index":)" +
                     std::to_string(kBound - 1) +
                     R"(,"id":"last","function":{"name":"n","arguments":"{}"}}]}}]})";
  std::string beyond =
      R"({"choices":[{"delta":{"content":"kept","tool_calls":[{"index":)" + std::to_string(kBound) +
      R"(,"id":"x","function":{"name":"n"}},{"index":4000000000,"function":{"name":"n"}},)"
      R"({"index":18446744073709551615,"function":{"name":"n"}},{"index":0,"id":"a","function":{"name":"m"}}]}}]})";
  auto response = decode({last, beyond, "[DONE]"});
  ASSERT_TRUE(response.has_value());
  // The in-bound fragments of the same chunk and its text still count.
  ASSERT_EQ(response->message.content.size(), 3u);
  EXPECT_EQ(std::get<ContentBlock::Text>(response->message.content[0].value).text, "kept");
  EXPECT_EQ(tool_use(*response, 1).id, "a");
  EXPECT_EQ(tool_use(*response, 2).id, "last");
}

TEST(OpenAiStreamState, UsageFinishReasonsAndEventOrder) {
  std::vector<StreamEvent> events;
  auto response = decode(
      {
          R"({"choices":[{"delta":{"content":"b","reasoning_content":"a"}}]})",
          R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":7,"prompt_tokens_details":{"cached_tokens":30}}})",
          R"({"choices":[{"delta":{"content":""},"finish_reason":"content_filter"}]})",
          R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":30}}})",
          R"({"error":{"message":"overloaded"}})",
      },
      &events);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(events, (std::vector<StreamEvent>{StreamEvent::ThinkingDelta{"a"},
                                              StreamEvent::TextDelta{"b"}}));
  // The latest usage wins; cached tokens above the prompt give input 0.
  EXPECT_EQ(response->usage, (Usage{.input_tokens = 0,
                                    .output_tokens = 1,
                                    .cache_creation_tokens = 0,
                                    .cache_read_tokens = 30}));
  EXPECT_EQ(response->stop_reason, StopReason::refusal());

  struct Case {
    const char* finish_reason;
    StopReason expected;
  };
  for (const Case& c :
       {Case{"stop", StopReason::end_turn()}, Case{"tool_calls", StopReason::tool_use()},
        Case{"length", StopReason::max_tokens()},
        Case{"function_call", StopReason::other("function_call")},
        Case{"", StopReason::other("")}}) {
    std::string chunk =
        std::string(R"({"choices":[{"finish_reason":")") + c.finish_reason + R"("}]})";
    auto r = decode({chunk});
    ASSERT_TRUE(r.has_value()) << c.finish_reason;
    EXPECT_EQ(r->stop_reason, c.expected) << c.finish_reason;
    EXPECT_EQ(r->usage, std::nullopt);  // none reported: absent, not zero
    EXPECT_TRUE(r->message.content.empty());
  }
}

}  // namespace
}  // namespace tarnwick::llm
