/*
 * Checks the session listing of RemoteWsConnection against a loopback HTTP server that runs a
 * scripted handler. The fixture's list helper builds a client and a connection on the shared io
 * context and runs the coroutine to its result, after which a test looks at the summaries or error
 * and at the requests the server recorded. Together the tests fix the request path, the token
 * header, the conversion of headers to summaries and the error texts. The last test converts
 * headers directly, without a server.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "connection/remote_ws.hpp"
#include "support/loopback_server.hpp"
#include "support/run_awaitable.hpp"

namespace tarnwick {
namespace {

using test::LoopbackServer;
using test::Reply;
using test::ServerRequest;

// Chosen to need conversion: an upper-case id, a time with a +02:00 offset, a half second, four
// token counts and an unknown key that must be skipped.
constexpr const char* kHeaderA =
    R"({"id":"67E55044-10B1-426F-9247-BB680E5FE0C8","created_at":"2026-01-02T12:00:00+02:00",)"
    R"("updated_at":"2026-01-02T10:00:00.5Z","title":"first","skills":["a"],"cwd":"/w",)"
    R"("context_usage":{"input_tokens":10,"output_tokens":20,"cache_creation_tokens":3,"cache_read_tokens":4},"extra":[1,{"x":null}]})";
// The positional form: the nine values in field order.
constexpr const char* kHeaderB =
    R"(["0b2c3d4e-0000-4000-8000-000000000001","2026-01-01T00:00:00Z","2026-01-01T00:00:00Z",)"
    R"("gpt","openai",null,[],null,null])";

class RemoteListing : public ::testing::Test {
 protected:
  // Client and connection are locals, which works because run_awaitable returns the finished
  // result before they are destroyed.
  Result<std::vector<SessionSummary>> list(const std::string& base, std::optional<std::string> token = {}) {
    auto client = http::HttpClient::create(io.get_executor(), {});
    EXPECT_TRUE(client.has_value());
    RemoteWsConnection connection(base, std::move(token), *client);
    return test::run_awaitable(io, connection.list_sessions());
  }

  boost::asio::io_context io;
};

TEST_F(RemoteListing, ReadsHeadersInServerOrderAtTheHostRoot) {
  LoopbackServer server([](const ServerRequest& request) {
    // A wrong path gets a 404, so it shows up as a failed listing.
    if (request.target != "/api/sessions") return Reply::text(404, "wrong path");
    // Blanks around the array and a line break between its items must not disturb the reader.
    return Reply::json(200, std::string(" [") + kHeaderA + ",\n" + kHeaderB + "] \n");
  });
  // The base's own path is replaced, not extended.
  auto listed = list(server.url("/some/sub/dir/"), "sekret");
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  const SessionSummary& a = (*listed)[0];
  EXPECT_EQ(a.id, "67e55044-10b1-426f-9247-bb680e5fe0c8");
  // 12:00 at +02:00 is 10:00 in UTC; times come out in UTC with a numeric offset instead of Z.
  EXPECT_EQ(a.created_at, "2026-01-02T10:00:00+00:00");
  // The fraction .5 is printed with three digits.
  EXPECT_EQ(a.updated_at, "2026-01-02T10:00:00.500+00:00");
  EXPECT_EQ(a.title, "first");
  // The sum of all four counts: 10 + 20 + 3 + 4.
  EXPECT_EQ(a.context_tokens, 37u);
  EXPECT_EQ(a.skills, std::vector<std::string>{"a"});
  const SessionSummary& b = (*listed)[1];
  EXPECT_EQ(b.model, "gpt");
  EXPECT_EQ(b.title, std::nullopt);
  // Null usage stays absent rather than turning into 0.
  EXPECT_EQ(b.context_tokens, std::nullopt);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer sekret");
}

TEST_F(RemoteListing, EmptyArrayAndNoTokenSendsNoAuthorization) {
  LoopbackServer server([](const ServerRequest&) { return Reply::json(200, "[]"); });
  auto listed = list(server.url());
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  EXPECT_TRUE(listed->empty());
  // Without a token the header is left out altogether, not sent empty.
  EXPECT_EQ(server.requests().at(0).header("Authorization"), std::nullopt);
}

TEST_F(RemoteListing, FailuresCarryTheirTexts) {
  struct Case {
    std::string name;
    unsigned status;
    std::string body;
    std::string expected_prefix;
  };
  // The status is judged before the body, so the 401 row reports no parse error. In the trailing
  // row column 4 is the second opening bracket of "[] []". Prefixes that end in "column" leave the
  // exact position open.
  const std::vector<Case> cases = {
      {"401 body ignored", 401, "not json at all", "GET /api/sessions failed: HTTP 401 Unauthorized"},
      {"unknown status", 599, "", "GET /api/sessions failed: HTTP 599 <unknown status code>"},
      {"object, not array", 200, "{}", "GET /api/sessions: invalid response: invalid type: map, expected a sequence at line 1 column"},
      {"empty body", 200, "", "GET /api/sessions: invalid response: EOF while parsing a value at line 1 column 0"},
      {"missing updated_at", 200,
       R"([{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","created_at":"2026-01-01T00:00:00Z"}])",
       "GET /api/sessions: invalid response: missing field `updated_at` at line 1 column"},
      {"trailing", 200, "[] []", "GET /api/sessions: invalid response: trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const ServerRequest&) { return Reply::json(c.status, c.body); });
    auto listed = list(server.url());
    ASSERT_FALSE(listed.has_value());
    EXPECT_TRUE(listed.error().is(CoreError::Kind::Other));
    EXPECT_TRUE(listed.error().display().starts_with(c.expected_prefix)) << listed.error().display();
  }
}

TEST_F(RemoteListing, SendFailureAndBadBase) {
  // Relies on nothing listening on port 1. The reason after the prefix is left open.
  auto refused = list("http://127.0.0.1:1/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().display().starts_with("GET /api/sessions failed: ")) << refused.error().display();

  // A base that does not parse has its own prefix, which names no request.
  auto bad = list("not a url");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().display().starts_with("invalid REST URL: ")) << bad.error().display();
}

TEST_F(RemoteListing, TokenIsNeverSentInTheClearToAnotherHost) {
  // 192.0.2.1 is reserved for documentation: nothing may be sent there, and
  // the refusal comes before any connection is tried.
  auto listed = list("http://192.0.2.1:9/", "sekret");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().display(),
            "GET /api/sessions failed: refusing to send the access token over plain http:// to a host that is not "
            "loopback; use https://");
  // Checked apart from the full text, so that if the wording changes this still tells whether the
  // token got into the message.
  EXPECT_EQ(listed.error().display().find("sekret"), std::string::npos);
}

TEST(SessionSummary, ConvertsHeaders) {
  ConversationMeta meta;
  meta.id = *Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  meta.created_at = *UtcDateTime::parse_rfc3339("2026-03-04T05:06:07Z");
  meta.updated_at = *UtcDateTime::parse_rfc3339("2026-03-04T05:06:07.000001Z");
  meta.cwd = "/somewhere";
  // The same header twice must give two summaries: the conversion does not merge equal ids.
  auto summaries = session_summaries_from_metas({meta, meta});
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].id, "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(summaries[0].created_at, "2026-03-04T05:06:07+00:00");
  // A microsecond needs six fraction digits, while the whole second above prints none.
  EXPECT_EQ(summaries[0].updated_at, "2026-03-04T05:06:07.000001+00:00");
  EXPECT_EQ(summaries[0].context_tokens, std::nullopt);
}

}  // namespace
}  // namespace tarnwick
