// The Gemini client on the wire: where and what it sends, how its own failed
// and broken replies end, and that it reads to the body's end (what every
// client shares is in client_contract_test.cpp).
#include <gtest/gtest.h>

#include "llm/factory.hpp"
#include "llm/gemini.hpp"
#include "provider_harness.hpp"

namespace tarnwick::llm {
namespace gemini_client_test {

using namespace std::chrono_literals;
using testing::Json;
using testing::parse_json;
using testing::ProviderHarness;
using testing::replay;
using testing::transcript;

std::string fixture(std::string_view name, std::string_view suffix = ".sse") {
  return testing::stream_fixture("gemini", name, suffix);
}

// A provider as the tests build it for a server at `url`.
std::unique_ptr<GeminiProvider> provider_at(const std::string& url,
                                            std::shared_ptr<http::HttpClient> client) {
  // This is the bare client without the retry wrapper, and without an output limit.
  return std::make_unique<GeminiProvider>(GeminiOptions{
      .api_base = url, .api_key = "gm-test", .model = "gemini-test", .client = std::move(client)});
}

// Each case sends one call and compares the recorded request with the options it was built from.
// The conversation has a system message and a tool so that the body holds more than plain
// contents.
TEST(GeminiClient, PostsTheBodyToTheModelsStreamMethodWithTheKeyHeader) {
  ProviderHarness harness;
  test::LoopbackServer server([&](const test::ServerRequest&) { return replay(fixture("text")); });
  const std::vector<Message> conversation{{Role::system, {ContentBlock::Text{"Be brief."}}},
                                          testing::user_text("Hi")};
  const ToolDefinition tool{"function", "list_dir", "Lists a directory.",
                            parse_json(R"({"type":"object"})")};
  struct Case {
    std::string api_base;
    std::string key;
    std::string model;
    std::string target;
  };
  // The second case covers the edges: both slashes at the end of the base are removed before the
  // path is added, and the slash inside "tuned/x" goes into the path as it is, not
  // percent-encoded.
  for (const Case& c : {Case{server.url("/v1beta"), "gm-live", "gemini-2.5-flash",
                             "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse"},
                        Case{server.url("/v1beta//"), "", "tuned/x",
                             "/v1beta/models/tuned/x:streamGenerateContent?alt=sse"}}) {
    GeminiProvider provider({.api_base = c.api_base,
                             .api_key = c.key,
                             .model = c.model,
                             .max_tokens = 777,
                             .client = harness.client});
    ASSERT_TRUE(harness.stream(provider, conversation, {tool}).result.has_value());
    // The server is shared by the cases, so the last request is the one just made. It is copied so
    // that it does not depend on the returned list staying alive.
    const test::ServerRequest request = server.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("x-goog-api-key"), c.key);  // sent even when empty
    // The expected body comes from the same function the client should use, so this pins that the
    // conversation, the tool and the limit of 777 reach it unchanged. The JSON itself is checked
    // in the request tests.
    EXPECT_EQ(request.body, gemini_request_body(ChatRequest::copy_of(conversation, std::span(&tool, 1)), 777));
  }
}

TEST(GeminiClient, TheFactoryBuildsItWithTheEntrysOutputLimitOrNone) {
  ProviderHarness harness;
  test::LoopbackServer server([&](const test::ServerRequest&) { return replay(fixture("text")); });
  ProviderSettings settings;
  settings.kind = ProviderKind::Gemini;
  settings.api_base = server.url("/v1beta");
  settings.api_key = "gm";
  settings.model = "gemini-x";
  settings.thinking_enabled = true;  // not this client's business
  // One settings object serves both rounds. Without a limit the body has no generationConfig; with
  // 64 it carries maxOutputTokens 64.
  for (std::optional<std::uint32_t> max_tokens :
       {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{64}}) {
    settings.max_tokens = max_tokens;
    auto provider = build_provider_client(settings, harness.client);
    ASSERT_TRUE(harness.stream(*provider).result.has_value());
    const test::ServerRequest request = server.requests().back();
    EXPECT_EQ(request.target, "/v1beta/models/gemini-x:streamGenerateContent?alt=sse");
    EXPECT_EQ(request.header("x-goog-api-key"), "gm");
    // gemini_request_body is given no thinking setting, so equal bodies show that thinking_enabled
    // left no trace in the request.
    EXPECT_EQ(request.body,
              gemini_request_body(ChatRequest::copy_of(std::vector<Message>{testing::user_text("Hi")}), max_tokens));
  }
}

TEST(GeminiClient, FailedAndBrokenRepliesEndWithTheirOwnKind) {
  // The chunk has text but no finishReason, so a stream holding only this is still unfinished when
  // the connection drops or the next line grows too long.
  const std::string text_chunk =
      "data: "
      R"({"candidates":[{"content":{"parts":[{"text":"Hel"}]}}]})"
      "\r\n\r\n";
  // The status 400 alone does not say that the prompt was too big; the message does. The whole
  // body is expected as the error text.
  const std::string too_long =
      R"({"error":{"message":"The input token count exceeds the maximum number of tokens allowed"}})";
  using Kind = CoreError::Kind;
  // The kind depends on how the reply breaks. The plain JSON document has a STOP, but without
  // "data:" lines nothing reaches the decoder, so it counts as a stream without a finishReason. A
  // dropped connection is a RequestError, not an incomplete reply. The long line has 1048577
  // filler bytes, one over the limit even without its prefix, and no newline, so the limit must
  // also hold for a line that has not ended.
  testing::expect_failures(
      {
          {"a prompt over the window", test::Reply::json(400, too_long), Kind::ContextOverflow,
           too_long},
          {"a plain JSON document has no data lines",
           test::Reply::json(
               200,
               R"([{"candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"STOP"}]}])"),
           Kind::IncompleteResponse, "Gemini stream ended before a finishReason"},
          {"the connection drops in the middle",
           test::Reply::event_stream().send(text_chunk).drop(), Kind::RequestError, "", 0, 1},
          {"an over-long line",
           test::Reply::event_stream().send(text_chunk + "data: " + std::string(1048577, 'x')),
           Kind::ParseError, "stream line longer than 1048576 bytes", 0, 1},
      },
      provider_at);
}

TEST(GeminiClient, ReadsOnPastAFinishReasonToTheEndOfTheBody) {
  // A finishReason is not an end marker: text after it still counts, and a
  // stalled body after it keeps the call waiting (here until it is cancelled).
  ProviderHarness harness;
  // Text and finishReason share one chunk, so "a" must be delivered although the same chunk
  // carries the stop.
  const std::string stop =
      "data: "
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"}]})"
      "\r\n\r\n";
  // This chunk has no finishReason of its own. The reply still ends with end_turn, because the
  // reason seen earlier is kept, and its "b" is joined to "a" in one text block.
  const std::string more =
      "data: "
      R"({"candidates":[{"content":{"parts":[{"text":"b"}]}}]})"
      "\r\n\r\n";
  test::LoopbackServer ending([&](const test::ServerRequest&) {
    return test::Reply::event_stream().send(stop).send(more);
  });
  GeminiProvider provider(
      {.api_base = ending.url(), .api_key = "k", .model = "m", .client = harness.client});
  EXPECT_EQ(
      transcript(harness.stream(provider)),
      parse_json(
          R"({"events":[["text","a"],["text","b"]],"response":{"message":{"role":"assistant",)"
          R"("content":[{"type":"text","text":"ab"}]},"stop_reason":"end_turn"}})"));

  // The server's callback cancels a copy of this token. The call waits on the original, so this
  // relies on copies sharing their state.
  runtime::CancellationToken give_up;  // once the finishReason is sent
  test::LoopbackServer stalling([&](const test::ServerRequest&) {
    // The order of the steps matters: the chunk goes out first, then the token is cancelled, and
    // the stall keeps the body open so that the call cannot end by reaching its end.
    return std::move(test::Reply::event_stream().send(stop).notify([give_up] { give_up.cancel(); }).stall());
  });
  GeminiProvider stalled(
      {.api_base = stalling.url(), .api_key = "k", .model = "m", .client = harness.client});
  auto outcome = harness.stream_until(stalled, give_up);
  EXPECT_EQ(outcome.error(), runtime::Interrupted::cancelled);
  // Cancelling must also give up the connection. The server notices this on its own side, hence
  // the wait of up to five seconds.
  EXPECT_TRUE(stalling.wait_for_aborted_replies(1, 5s));
}

}  // namespace gemini_client_test
}  // namespace tarnwick::llm
