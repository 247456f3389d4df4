// The Messages API client on the wire: where and what it sends, and how its
// own failed and broken replies end (what every client shares is in
// client_contract_test.cpp).
#include <gtest/gtest.h>

#include "llm/anthropic.hpp"
#include "llm/factory.hpp"
#include "provider_harness.hpp"

namespace tarnwick::llm {
namespace {

using namespace std::chrono_literals;
using testing::Json;
using testing::parse_json;
using testing::ProviderHarness;
using testing::replay;

std::string fixture(std::string_view name, std::string_view suffix = ".sse") {
  return testing::stream_fixture("anthropic", name, suffix);
}

// A provider as the tests build it for a server at `url`.
std::unique_ptr<AnthropicProvider> provider_at(const std::string& url,
                                               std::shared_ptr<http::HttpClient> client) {
  return std::make_unique<AnthropicProvider>(AnthropicOptions{.api_base = url,
                                                              .api_key = "sk-ant-test",
                                                              .model = "claude-test",
                                                              .max_tokens = 16000,
                                                              .thinking_enabled = true,
                                                              .client = std::move(client)});
}

TEST(AnthropicClient, PostsTheBodyToMessagesWithTheKeyAndVersionHeaders) {
  ProviderHarness harness;
  test::LoopbackServer server([&](const test::ServerRequest&) { return replay(fixture("text")); });
  const std::vector<Message> conversation{{Role::system, {ContentBlock::Text{"Be brief."}}},
                                          testing::user_text("Hi")};
  const ToolDefinition tool{"function", "list_dir", "Lists a directory.",
                            parse_json(R"({"type":"object"})")};
  struct Case {
    std::string api_base;
    std::string key;
    std::string target;
  };
  for (const Case& c :
       {Case{server.url("/v1"), "sk-ant-live", "/v1/messages"},
        Case{server.url("/v1//"), "", "/v1/messages"}, Case{server.url("/"), "k", "/messages"}}) {
    AnthropicProvider provider({.api_base = c.api_base,
                                .api_key = c.key,
                                .model = "claude-x",
                                .max_tokens = 512,
                                .thinking_enabled = true,
                                .client = harness.client});
    ASSERT_TRUE(harness.stream(provider, conversation, {tool}).result.has_value());
    const test::ServerRequest request = server.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("x-api-key"), c.key);  // sent even when empty
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(request.body,
              anthropic_request_body("claude-x", 512, true, ChatRequest::copy_of(conversation, std::span(&tool, 1))));
  }
}

TEST(AnthropicClient, TheFactoryBuildsItWithTheDefaultOutputLimit) {
  ProviderHarness harness;
  test::LoopbackServer server([&](const test::ServerRequest&) { return replay(fixture("text")); });
  ProviderSettings settings;
  settings.kind = ProviderKind::Anthropic;
  settings.api_base = server.url("/v1");
  settings.api_key = "sk-ant";
  settings.model = "claude-x";
  for (bool thinking : {true, false}) {
    settings.thinking_enabled = thinking;
    auto provider = build_provider_client(settings, harness.client);
    ASSERT_TRUE(harness.stream(*provider).result.has_value());
    const test::ServerRequest request = server.requests().back();
    EXPECT_EQ(request.target, "/v1/messages");
    EXPECT_EQ(request.header("x-api-key"), "sk-ant");
    EXPECT_EQ(request.body,
              anthropic_request_body("claude-x", 16000, thinking,
                                     ChatRequest::copy_of(std::vector<Message>{testing::user_text("Hi")})));
  }
}

TEST(AnthropicClient, FailedAndBrokenRepliesEndWithTheirOwnKind) {
  const std::string text_event =
      "event: content_block_start\ndata: "
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
      "\n\nevent: content_block_delta\ndata: "
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})"
      "\n\n";
  using Kind = CoreError::Kind;
  testing::expect_failures(
      {
          {"an overloaded server", test::Reply::json(529, "overloaded"), Kind::HttpError,
           "overloaded", 529},
          {"a plain JSON document has no data lines",
           test::Reply::json(200, R"({"type":"message","content":[]})"), Kind::IncompleteResponse,
           "Anthropic stream ended before message_stop"},
          {"the connection drops in the middle",
           test::Reply::event_stream().send(text_event).drop(), Kind::RequestError, "", 0, 1},
          {"an over-long line",
           test::Reply::event_stream().send(text_event + "data: " + std::string(1048577, 'x')),
           Kind::ParseError, "stream line longer than 1048576 bytes", 0, 1},
      },
      provider_at);
}

TEST(AnthropicClient, StopsReadingAtMessageStop) {
  // The server keeps the body open after message_stop; the call must not wait for its end.
  ProviderHarness harness(30s);
  test::LoopbackServer server(
      [&](const test::ServerRequest&) { return replay(fixture("text")).stall(); });
  AnthropicProvider provider({.api_base = server.url(),
                              .api_key = "k",
                              .model = "m",
                              .max_tokens = 100,
                              .client = harness.client});
  auto outcome = harness.stream_within(provider, 10s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->result.has_value());
}

}  // namespace
}  // namespace tarnwick::llm
