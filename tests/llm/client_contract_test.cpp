// What every model client does alike, run for each: the recorded streams
// decode to their transcripts however the body is cut, a caller that stops
// listening still gets the whole reply, error statuses and broken streams end
// with their own kinds, and a cancelled call releases its connection, whether
// it was waiting for the response's head or in the middle of its body.
#include <gtest/gtest.h>

#include "llm/anthropic.hpp"
#include "llm/gemini.hpp"
#include "llm/openai.hpp"
#include "llm/openai_compatible.hpp"
#include "provider_harness.hpp"

namespace tarnwick::llm {
namespace {

using namespace std::chrono_literals;
using testing::CallOutcome;
using testing::ClientUnderTest;
using testing::Json;
using testing::parse_json;
using testing::ProviderHarness;
using testing::replay;
using testing::transcript;

const ClientUnderTest kClients[] = {
    {"OpenAi", "openai", "/v1",
     [](std::string api_base, std::shared_ptr<http::HttpClient> client) {
       return std::make_shared<OpenAiProvider>(OpenAiOptions{.api_base = std::move(api_base),
                                                             .api_key = "sk-test",
                                                             .model = "m",
                                                             .client = std::move(client)});
     }},
    {"OpenAiCompatible", "openai", "/v1",
     [](std::string api_base, std::shared_ptr<http::HttpClient> client) {
       return std::make_shared<OpenAiCompatibleProvider>(
           OpenAiCompatibleOptions{.api_base = std::move(api_base),
                                   .api_key = "sk-test",
                                   .model = "m",
                                   .client = std::move(client)});
     }},
    {"Anthropic", "anthropic", "/v1",
     [](std::string api_base, std::shared_ptr<http::HttpClient> client) {
       return std::make_shared<AnthropicProvider>(AnthropicOptions{.api_base = std::move(api_base),
                                                                   .api_key = "sk-ant-test",
                                                                   .model = "claude-test",
                                                                   .max_tokens = 16000,
                                                                   .thinking_enabled = true,
                                                                   .client = std::move(client)});
     }},
    {"Gemini", "gemini", "/v1beta",
     [](std::string api_base, std::shared_ptr<http::HttpClient> client) {
       return std::make_shared<GeminiProvider>(GeminiOptions{.api_base = std::move(api_base),
                                                             .api_key = "gm-test",
                                                             .model = "gemini-test",
                                                             .client = std::move(client)});
     }},
};

class EveryClient : public ::testing::TestWithParam<ClientUnderTest> {
 protected:
  const ClientUnderTest& client() const { return GetParam(); }
  std::shared_ptr<LlmProvider> make(const test::LoopbackServer& server, ProviderHarness& harness) {
    return client().make(server.url(client().base_path), harness.client);
  }
  // The first event of the client's recorded "text" stream: no end marker.
  std::string first_event() const {
    std::string body = testing::stream_fixture(client().streams, "text");
    std::size_t lf = body.find("\n\n");
    std::size_t crlf = body.find("\r\n\r\n");
    return crlf < lf ? body.substr(0, crlf + 4) : body.substr(0, lf + 2);
  }
};

TEST_P(EveryClient, RecordedStreamsDecodeToTheirTranscriptsHoweverTheBodyIsCut) {
  for (const std::string& name : testing::stream_fixture_names(client().streams)) {
    const std::string body = testing::stream_fixture(client().streams, name);
    const Json expected =
        parse_json(testing::stream_fixture(client().streams, name, ".expected.json"));
    for (std::size_t piece : {std::size_t{0}, std::size_t{7}, std::size_t{1}}) {
      SCOPED_TRACE(name + " in writes of " + std::to_string(piece) + " bytes");
      ProviderHarness harness;
      test::LoopbackServer server([&](const test::ServerRequest&) { return replay(body, piece); });
      Json actual =
          testing::with_generated_ids_marked(transcript(harness.stream(*make(server, harness))));
      EXPECT_EQ(actual, expected) << json::write_pretty(actual);
    }
  }
}

TEST_P(EveryClient, ChatWithNobodyListeningReturnsTheWholeReply) {
  for (const std::string& name : testing::stream_fixture_names(client().streams)) {
    SCOPED_TRACE(name);
    const std::string body = testing::stream_fixture(client().streams, name);
    Json expected = parse_json(testing::stream_fixture(client().streams, name, ".expected.json"));
    expected["events"] = Json::array();
    ProviderHarness harness;
    test::LoopbackServer server([&](const test::ServerRequest&) { return replay(body); });
    CallOutcome outcome{{}, harness.chat(*make(server, harness))};
    EXPECT_EQ(testing::with_generated_ids_marked(transcript(outcome)), expected);
  }
}

TEST_P(EveryClient, ErrorStatusesAndBrokenStreamsEndWithTheirOwnKinds) {
  const std::string rate_limited = R"({"error":{"type":"rate_limit_error"}})";
  const std::string too_long = R"({"error":{"message":"prompt is too long: 210000 tokens"}})";
  const std::string first = first_event();
  struct Case {
    const char* what;
    test::Reply reply;
    CoreError::Kind kind;
  };
  const Case cases[] = {
      {"a rate limit", test::Reply::json(429, rate_limited), CoreError::Kind::HttpError},
      {"a server error", test::Reply::json(503, "busy"), CoreError::Kind::HttpError},
      {"a prompt too long for the window", test::Reply::json(400, too_long),
       CoreError::Kind::ContextOverflow},
      {"a body too large for the server", test::Reply::text(413, ""),
       CoreError::Kind::ContextOverflow},
      {"the connection drops in the middle", test::Reply::event_stream().send(first).drop(),
       CoreError::Kind::RequestError},
      {"an over-long line",
       test::Reply::event_stream().send(first + "data: " + std::string(1048577, 'x')),
       CoreError::Kind::ParseError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProviderHarness harness;
    test::LoopbackServer server([&](const test::ServerRequest&) { return c.reply; });
    CallOutcome outcome = harness.stream(*make(server, harness));
    ASSERT_FALSE(outcome.result.has_value());
    const CoreError& error = outcome.result.error();
    EXPECT_EQ(error.kind(), c.kind) << error.debug();
    if (c.kind == CoreError::Kind::HttpError) {
      EXPECT_EQ(error.status(), c.reply.status_code());
      EXPECT_EQ(error.body(), *c.reply.whole_body());
    }
  }
}

// The caller gives up; the client must close the connection at once, not
// leave it to the server or a time-out.
TEST_P(EveryClient, ACancelledCallReleasesItsConnection) {
  // It gives up once the server has the request, or has sent the body's
  // first piece.
  const std::string first = first_event();
  for (const bool in_body : {false, true}) {
    SCOPED_TRACE(in_body ? "in the middle of the body" : "waiting for the response's head");
    ProviderHarness harness(30s);
    runtime::CancellationToken give_up;
    test::LoopbackServer server([&](const test::ServerRequest&) -> test::Reply {
      if (!in_body) {
        give_up.cancel();
        return test::Reply::no_answer();
      }
      return std::move(test::Reply::event_stream().send(first).notify([give_up] { give_up.cancel(); }).stall());
    });
    auto outcome = harness.stream_until(*make(server, harness), give_up);
    EXPECT_EQ(outcome.error(), runtime::Interrupted::cancelled);
    EXPECT_TRUE(server.wait_for_aborted_replies(1, 5s));
  }
}

INSTANTIATE_TEST_SUITE_P(ModelClients, EveryClient, ::testing::ValuesIn(kClients),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwick::llm
