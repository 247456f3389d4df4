// Sending a JSON request and classifying what comes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/http.hpp"
#include "support/dead_ends.hpp"
#include "support/http_client_fixture.hpp"
#include "support/loopback_server.hpp"

namespace tarnwick::llm {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::Reply;
using test::ServerRequest;

// Checks is_context_overflow and decode_body_text as plain functions, then post_json over real
// sockets. The fixture's post() runs post_json to its end and reduces a 2xx response to its
// status, so a test sees either a number or a CoreError. Each error case scripts a LoopbackServer
// reply, posts to its URL, checks the error's kind first and then the accessors used with that
// kind: status() and body() for HttpError, text() for ContextOverflow.
TEST(IsContextOverflow, DecidesByStatusAndTheLowerCasedBody) {
  for (std::string_view phrase :
       {"context_length_exceeded", "maximum context length", "reduce the length of the messages",
        "prompt is too long", "exceeds the maximum number of tokens",
        "exceeds the available context size", "exceeds the context window"}) {
    std::string body = "{\"error\": \"... " + std::string(phrase) + " ...\"}";
    EXPECT_TRUE(is_context_overflow(400, body)) << phrase;
    EXPECT_FALSE(is_context_overflow(500, body)) << phrase;
    EXPECT_FALSE(is_context_overflow(200, body)) << phrase;
  }
  // Status 413 is enough by itself, even with an empty body.
  EXPECT_TRUE(is_context_overflow(413, ""));
  EXPECT_TRUE(is_context_overflow(400, "This model's Maximum Context Length is 8192 tokens"));
  EXPECT_TRUE(is_context_overflow(400, "PROMPT IS TOO LONG"));
  EXPECT_FALSE(is_context_overflow(400, "invalid api key"));
  // A matching phrase does not count under 429, so rate limiting is not mistaken for an overflow.
  EXPECT_FALSE(is_context_overflow(429, "prompt is too long"));
}

TEST(DecodeBodyText, UsesTheCharsetOfTheContentType) {
  EXPECT_EQ(decode_body_text("caf\xC3\xA9", std::nullopt), "caf\xC3\xA9");
  // Byte E9 is U+00E9 in ISO-8859-1, which becomes the two bytes C3 A9 in UTF-8.
  EXPECT_EQ(decode_body_text("caf\xE9", "text/plain; charset=ISO-8859-1"), "caf\xC3\xA9");
  EXPECT_EQ(decode_body_text("caf\xE9", "text/plain; charset=\"latin1\"; x=y"), "caf\xC3\xA9");
  // Without a charset the text is read as UTF-8, where a lone E9 starts a sequence that never
  // completes and becomes one U+FFFD (EF BF BD). An unknown charset name ends the same way.
  EXPECT_EQ(decode_body_text("caf\xE9", "application/json"), "caf\xEF\xBF\xBD");
  EXPECT_EQ(decode_body_text("caf\xE9", "text/plain; charset=no-such-charset"), "caf\xEF\xBF\xBD");
}

class PostJsonTest : public test::HttpClientTest {
 protected:
  // The fixture's own reference to the client goes first, so the base class does not tear down
  // while it is still held.
  void TearDown() override {
    client_.reset();
    HttpClientTest::TearDown();
  }

  // The status of a 2xx response, or the error.
  Result<std::uint16_t> post(std::string url, http::HeaderList headers = {}) {
    // The lambda captures nothing and takes its inputs by value, because a coroutine keeps its
    // parameters in its frame while captures stay in the lambda object, which may be gone when the
    // coroutine resumes.
    return run([](std::shared_ptr<http::HttpClient> client, std::string url,
                  http::HeaderList headers) -> asio::awaitable<Result<std::uint16_t>> {
      auto response =
          co_await post_json(client, std::move(url), std::move(headers), "{\"model\":\"m\"}");
      if (!response) co_return std::unexpected(response.error());
      co_return response->status();
    }(client_, std::move(url), std::move(headers)));
  }

  // The server that gives no answer makes a test wait for a timeout, so the limits are short.
  std::shared_ptr<http::HttpClient> client_ = make_client(timeouts(1s, 1s));
};

TEST_F(PostJsonTest, SendsTheJsonContentTypeThenTheCallersHeaders) {
  LoopbackServer server([](const ServerRequest&) { return Reply::event_stream().event("x"); });
  auto status =
      post(server.url("/v1/messages"), {{"x-api-key", "k"}, {"anthropic-version", "2023-06-01"}});
  ASSERT_TRUE(status.has_value()) << status.error().debug();
  EXPECT_EQ(*status, 200);
  auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, "{\"model\":\"m\"}");
  std::vector<std::string> names;
  // Other headers are skipped, so only the relative order of these three is fixed.
  for (const auto& [name, value] : request.headers) {
    if (name == "Content-Type" || name == "x-api-key" || name == "anthropic-version")
      names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "x-api-key", "anthropic-version"}));
  EXPECT_EQ(request.header("Content-Type"), "application/json");
}

TEST_F(PostJsonTest, ClassifiesErrorResponses) {
  struct Case {
    unsigned status;
    std::string body;
    CoreError::Kind kind;
  };
  // The same text gives a different kind under 400 and 500, so the status takes part in the
  // decision. The mixed-case bodies would expose a lower-cased copy leaking into the error. A 302
  // is reported as an error too.
  const Case cases[] = {
      {413, "", CoreError::Kind::ContextOverflow},
      {400, "{\"message\":\"This model's Maximum Context Length is 8192\"}",
       CoreError::Kind::ContextOverflow},
      {500, "{\"message\":\"This model's Maximum Context Length is 8192\"}",
       CoreError::Kind::HttpError},
      {400, "Unknown Field 'x'", CoreError::Kind::HttpError},
      {429, "slow down", CoreError::Kind::HttpError},
      {302, "moved", CoreError::Kind::HttpError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LoopbackServer server([&](const ServerRequest&) { return Reply::text(c.status, c.body); });
    auto result = post(server.url());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().debug();
    if (c.kind == CoreError::Kind::HttpError) {
      EXPECT_EQ(result.error().status(), c.status);
      EXPECT_EQ(result.error().body(), c.body);  // as sent, not lower-cased
    } else {
      EXPECT_EQ(result.error().text(), c.body);
    }
  }
}

TEST_F(PostJsonTest, AnUnreadableErrorBodyIsStillClassified) {
  // The status line arrives, then the connection drops inside the body. The error keeps the status
  // and replaces the bytes already read, "partial", with a fixed text.
  LoopbackServer server([](const ServerRequest&) {
    return Reply::event_stream().status(503).send("partial").drop();
  });
  auto result = post(server.url());
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().is(CoreError::Kind::HttpError));
  EXPECT_EQ(result.error().status(), 503);
  EXPECT_EQ(result.error().body(), "<failed to read error body>");
}

// Gigabytes of error text, generated as they are sent: a prefix is kept and
// classified, and the rest is not even received.
TEST_F(PostJsonTest, KeepsABoundedPrefixOfAHugeErrorBody) {
  // A two-byte character straddles the limit, which falls on an even offset.
  const std::string start = "x{\"error\": \"prompt is too long\"} ";
  // Held by shared pointer so that the repeated sends can use one 32 KiB buffer.
  const auto piece = std::make_shared<const std::string>(32 * 1024, 'y');
  // 32768 copies of a two-byte character, 64 KiB in all.
  const auto wide = std::make_shared<const std::string>([] {
    std::string text;
    for (int i = 0; i < 32 * 1024; ++i) text += "\xC3\xA9";
    return text;
  }());
  constexpr std::uint64_t kPieces = std::uint64_t{1} << 16;  // 4 GiB in all
  for (unsigned status : {400u, 500u}) {
    SCOPED_TRACE(status);
    LoopbackServer server([&](const ServerRequest&) {
      // The head must have an odd length. It has 33 bytes as written, so nothing is added; the
      // first wide character takes offsets 33 and 34, and each later one also starts on an odd
      // offset. An even limit therefore falls between the two bytes of a character. If the start
      // text changes to an even length, one space restores this.
      std::string head = start + std::string(start.size() % 2 == 0 ? 1 : 0, ' ');
      return Reply::event_stream().status(status).send(head).send(wide).repeat(piece, kPieces);
    });
    auto result = post(server.url());
    ASSERT_FALSE(result.has_value());
    const CoreError& error = result.error();
    EXPECT_EQ(error.kind(),
              status == 400 ? CoreError::Kind::ContextOverflow : CoreError::Kind::HttpError);
    const std::string& kept = status == 400 ? error.text() : error.body();
    EXPECT_EQ(kept.size(), kErrorBodyLimit - 1) << "cut before the character at the limit";
    EXPECT_TRUE(kept.starts_with(start));
    // The half character is dropped, not turned into a replacement character.
    EXPECT_EQ(kept.find("\xEF\xBF\xBD"), std::string::npos);
    // The client hung up (the abort is posted to its strand); what it had
    // not read stayed in socket buffers of a few MiB at most, out of 4 GiB.
    settle();
    // The abort is awaited before the byte count is read, so that the reply has ended by then. The
    // bound is 64 MiB.
    EXPECT_TRUE(server.wait_for_aborted_replies(1, 10s));
    EXPECT_LT(server.body_bytes_sent(), std::uint64_t{64} << 20);
  }
}

TEST_F(PostJsonTest, TransportFailuresAreRequestErrorsTheRetryRuleCanRead) {
  LoopbackServer silent([](const ServerRequest&) { return Reply::no_answer(); });
  struct Case {
    std::string url;
    http::HeaderList headers;
    bool is_timeout;
    bool is_connect;
  };
  // Three failures without a response: a refused connection, a server that stays silent, and a
  // header value containing a line feed, which HTTP does not allow and which counts as neither
  // timeout nor connect failure.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(test::refused_port()) + "/", {}, false, true},
      {silent.url(), {}, true, false},
      {silent.url(), {{"Authorization", "Bearer sk-secret\n"}}, false, false},
  };
  for (const auto& c : cases) {
    auto result = post(c.url, c.headers);
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().is(CoreError::Kind::RequestError)) << result.error().debug();
    // The two flags live on the HttpFailure, so it must stay reachable through the error's chain
    // of sources.
    const auto* failure = result.error().find_source<http::HttpFailure>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->is_timeout(), c.is_timeout) << failure->debug();
    EXPECT_EQ(failure->is_connect(), c.is_connect) << failure->debug();
    // The rejected header value must not be echoed in the message.
    EXPECT_EQ(result.error().display().find("sk-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnwick::llm
