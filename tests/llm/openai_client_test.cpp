// The chat-completions client on the wire: where it sends, what it sends, the
// one resend without "stream_options", and how its own failed and broken
// replies end (what every client shares is in client_contract_test.cpp).
#include <gtest/gtest.h>

#include <atomic>

#include "llm/openai.hpp"
#include "llm/openai_compatible.hpp"
#include "provider_harness.hpp"

namespace tarnwick::llm {
namespace {

using namespace std::chrono_literals;
using testing::Json;
using testing::parse_json;
using testing::ProviderHarness;
using testing::replay;

// Runs the two chat-completions providers through a ProviderHarness against a loopback server,
// then inspects the requests the server recorded and the outcome of the call. Successful replies
// replay the recorded "text" stream, while failures are scripted in the tests. Calls run one after
// another, so a request's index tells which call sent it, and the number of requests is asserted
// before any of them is indexed.
std::string fixture(std::string_view name, std::string_view suffix = ".sse") {
  return testing::stream_fixture("openai", name, suffix);
}

TEST(OpenAiClient, PostsToChatCompletionsWithTheBearerKey) {
  ProviderHarness harness;
  test::LoopbackServer server([](const test::ServerRequest&) { return replay(fixture("text")); });
  struct Case {
    std::string api_base;
    std::string key;
    std::string expected_auth;
  };
  // Trailing slashes of the base are cut before the path is joined: "/v1//" gives
  // "/v1/chat/completions", and "/api" gives "/api/chat/completions".
  for (const Case& c : {Case{server.url("/v1//"), "sk-live", "Bearer sk-live"},
                        Case{server.url("/api"), "", "Bearer"}}) {
    OpenAiProvider provider(
        {.api_base = c.api_base, .api_key = c.key, .model = "m", .client = harness.client});
    ASSERT_TRUE(harness.stream(provider).result.has_value());
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-live");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].target, "/api/chat/completions");
  // An empty key still sends the header ("Bearer " on the wire).
  ASSERT_TRUE(requests[1].header("Authorization").has_value());
  // The include_usage option asks the service to report token counts in the stream, which it
  // otherwise leaves out.
  EXPECT_EQ(parse_json(requests[1].body)["stream_options"],
            parse_json(R"({"include_usage":true})"));
}

TEST(OpenAiClient, TheOutputLimitKeyDependsOnTheKind) {
  ProviderHarness harness;
  test::LoopbackServer server([](const test::ServerRequest&) { return replay(fixture("text")); });
  OpenAiProvider openai({.api_base = server.url(),
                         .api_key = "k",
                         .model = "m",
                         .max_tokens = 4096,
                         .client = harness.client});
  // The options equal those above, so a difference in the body comes from the provider's type
  // alone.
  OpenAiCompatibleProvider compatible({.api_base = server.url(),
                                       .api_key = "k",
                                       .model = "m",
                                       .max_tokens = 4096,
                                       .client = harness.client});
  ASSERT_TRUE(harness.stream(openai).result.has_value());
  ASSERT_TRUE(harness.stream(compatible).result.has_value());
  // chat() is answered with the same event stream as the streaming calls and must still succeed.
  ASSERT_TRUE(harness.chat(compatible).has_value());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(parse_json(requests[0].body)["max_completion_tokens"], 4096);
  EXPECT_FALSE(parse_json(requests[0].body).contains("max_tokens"));
  // Requests 1 and 2 are the compatible provider's stream() and chat(). Each kind must send its
  // own key and leave out the other.
  for (int i : {1, 2}) {
    EXPECT_EQ(parse_json(requests[i].body)["max_tokens"], 4096);
    EXPECT_FALSE(parse_json(requests[i].body).contains("max_completion_tokens"));
  }
}

TEST(OpenAiClient, ResendsOnceWithoutStreamOptionsWhenA400NamesThem) {
  // The replies are served in order, requests is how many the server must have seen, and an empty
  // error_status means the call must succeed.
  struct Case {
    const char* what;
    std::vector<test::Reply> replies;
    std::size_t requests;
    std::optional<unsigned> error_status;
  };
  // The odd capitals check that the option's name is found whatever its case.
  const std::string refusal = R"({"error":{"message":"Unknown parameter: 'STREAM_Options'."}})";
  std::vector<Case> cases;
  cases.push_back(
      {"the resend succeeds", {test::Reply::json(400, refusal), replay(fixture("text"))}, 2, {}});
  cases.push_back({"a second 400 stands",
                   {test::Reply::json(400, refusal), test::Reply::json(400, refusal)},
                   2,
                   400});
  cases.push_back({"the resend's other failure stands",
                   {test::Reply::json(400, refusal), test::Reply::json(503, "busy")},
                   2,
                   503});
  // A good reply waits in second place here and in the next case, so a wrong resend would show
  // both as a second request and as a success.
  cases.push_back({"a 400 about something else is final",
                   {test::Reply::json(400, R"({"error":"bad model"})"), replay(fixture("text"))},
                   1,
                   400});
  cases.push_back({"another status naming stream_options is final",
                   {test::Reply::json(422, refusal), replay(fixture("text"))},
                   1,
                   422});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Harness, counter and server are new for each case, so the recorded requests belong to that
    // case alone.
    ProviderHarness harness;
    // Atomic because the handler may run on another thread than the test. With at(), a request
    // beyond the scripted replies throws instead of reading past the end of the vector.
    std::atomic<std::size_t> next{0};
    test::LoopbackServer server([&](const test::ServerRequest&) { return c.replies.at(next++); });
    OpenAiProvider provider({.api_base = server.url(),
                             .api_key = "k",
                             .model = "m",
                             .max_tokens = 100,
                             .client = harness.client});
    auto outcome = harness.stream(provider);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests);
    if (c.error_status) {
      ASSERT_FALSE(outcome.result.has_value());
      ASSERT_TRUE(outcome.result.error().is(CoreError::Kind::HttpError))
          << outcome.result.error().debug();
      // When both attempts fail, the second status is the one reported: 400 followed by 503 ends
      // as 503.
      EXPECT_EQ(outcome.result.error().status(), *c.error_status);
    } else {
      EXPECT_TRUE(outcome.result.has_value());
    }
    if (c.requests == 2) {
      // The same body, keys in the same order, minus "stream_options".
      Json first = parse_json(requests[0].body);
      // Json keeps its keys in insertion order and erase leaves the others in place, so comparing
      // the written text also checks the key order.
      first.erase("stream_options");
      EXPECT_EQ(requests[1].body, json::write(first));
      EXPECT_EQ(requests[1].target, requests[0].target);
      EXPECT_EQ(requests[1].header("Authorization"), "Bearer k");
    }
  }
}

TEST(OpenAiClient, FailedAndBrokenRepliesEndWithTheirOwnKind) {
  // One complete event with a content delta. Cases that begin with it fail only after some text
  // has been delivered.
  const std::string text_chunk = R"(data: {"choices":[{"delta":{"content":"Hel"}}]})"
                                 "\n\n";
  const std::string overflow = R"({"error":{"code":"context_length_exceeded"}})";
  using Kind = CoreError::Kind;
  // Each row gives a reply, the expected kind and the expected text. The first is a valid document
  // but not an event stream, so the stream ends with nothing decoded. The over-long line has 6
  // bytes of "data: " and 1048577 of filler, 1048583 in all against a limit of 1048576, and no
  // line ending follows it. In the last row the error's text is the whole body.
  testing::expect_failures(
      {
          {"a plain JSON document has no data lines",
           test::Reply::json(
               200, R"({"choices":[{"message":{"content":"hi"},"finish_reason":"stop"}]})"),
           Kind::IncompleteResponse, "OpenAI stream ended before a finish_reason or [DONE]"},
          {"the connection drops in the middle",
           test::Reply::event_stream().send(text_chunk).drop(), Kind::RequestError, "", 0, 1},
          {"an over-long line",
           test::Reply::event_stream().send(text_chunk + "data: " + std::string(1048577, 'x')),
           Kind::ParseError, "stream line longer than 1048576 bytes", 0, 1},
          {"the context window's own code", test::Reply::json(400, overflow), Kind::ContextOverflow,
           overflow},
      },
      [](const std::string& url, std::shared_ptr<http::HttpClient> client) {
        // The provider is built here because the URL and the client are known only once a case
        // runs.
        return std::make_unique<OpenAiProvider>(OpenAiOptions{
            .api_base = url, .api_key = "k", .model = "m", .client = std::move(client)});
      });
}

}  // namespace
}  // namespace tarnwick::llm
