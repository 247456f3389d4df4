// The embedding clients and embed_in_batches against loopback embeddings APIs.
#include "memory/embedding.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "http/http_failure.hpp"
#include "memory/embedding_clients.hpp"
#include "memory_fixture.hpp"
#include "runtime/race.hpp"
#include "support/dead_ends.hpp"
#include "support/manual_clock.hpp"

namespace tarnwick::memory::testing {
namespace {

using namespace std::chrono_literals;

// Builds clients that talk to a loopback server and runs their calls to the end on the fixture's
// runtime. The fixture's clock runs at a thousandth, so the waits between retries cost next to
// nothing.
class EmbeddingClients : public MemoryTest {
 protected:
  std::shared_ptr<EmbeddingProvider> openai(std::string base, std::string key = "",
                                            std::string model = "m1", std::uint64_t timeout_secs = 5) {
    auto client = OpenAiEmbedder::create(runtime_.executor(), {std::move(base), std::move(key),
                                                               std::move(model), timeout_secs});
    EXPECT_TRUE(client);
    return *client;
  }
  std::shared_ptr<EmbeddingProvider> gemini(std::string base, std::string key = "",
                                            std::string model = "text-embedding-004") {
    auto client = GeminiEmbedder::create(runtime_.executor(), {std::move(base), std::move(key),
                                                               std::move(model), 5});
    EXPECT_TRUE(client);
    return *client;
  }
  // Blocks the calling thread until the whole call has ended, retries included, so a test can look
  // at the server's records right afterwards.
  Result<std::vector<Embedding>> embed_all(std::shared_ptr<EmbeddingProvider> provider,
                                           std::vector<std::string> texts) {
    return run(embed_in_batches(std::move(provider), std::move(texts), clock_));
  }
  static std::vector<std::string> numbered(std::size_t count) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) texts.push_back("note " + std::to_string(i));
    return texts;
  }
};

TEST_F(EmbeddingClients, NoTextsSendNothing) {
  EmbeddingServer server;
  auto result = embed_all(openai(server.base_url()), {});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
  // The server records the texts of every request it can read, so an empty list means that none
  // was sent.
  EXPECT_TRUE(server.batches().empty());
}

TEST_F(EmbeddingClients, BatchesOf64KeepTheTextsOrder) {
  for (auto api : {EmbeddingServer::Api::openai, EmbeddingServer::Api::gemini}) {
    EmbeddingServer server(api);
    auto client = api == EmbeddingServer::Api::openai ? openai(server.base_url())
                                                      : gemini(server.base_url());
    // 130 texts make two full batches of 64 and a rest of 2, so the order is checked across two
    // batch borders.
    const auto texts = numbered(130);
    auto result = embed_all(client, texts);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(server.batch_sizes(), (std::vector<std::size_t>{64, 64, 2}));
    ASSERT_EQ(result->size(), 130u);
    // The expected vector comes from the server's own rule with its default of 8 dimensions. It
    // uses std::hash, whose values need to agree only within one process, and the server runs in
    // this one.
    for (std::size_t i = 0; i < texts.size(); ++i)
      EXPECT_EQ((*result)[i], EmbeddingServer::hashed(texts[i], 8)) << i;
  }
}

TEST_F(EmbeddingClients, OpenAiWireFormat) {
  EmbeddingServer server;
  // The base already ends in /v1, and the two extra slashes must not reach the request's path. The
  // calls run one after the other, so requests[0] belongs to this one and requests[1] to the next.
  ASSERT_TRUE(embed_all(openai(server.base_url() + "//", "sk-1", "m1"), {"a", "b"}));
  ASSERT_TRUE(embed_all(openai(server.base_url(), ""), {"c"}));
  auto requests = server.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/embeddings");
  EXPECT_EQ(requests[1].target, "/v1/embeddings");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-1");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // The body is compared as text, so the order of the keys and the absence of spaces count too.
  EXPECT_EQ(requests[0].body, R"({"model":"m1","input":["a","b"]})");
  // An empty key leaves the header out altogether, unlike the Gemini client, which sends its key
  // header empty.
  EXPECT_FALSE(requests[1].header("authorization"));
}

TEST_F(EmbeddingClients, GeminiWireFormat) {
  EmbeddingServer server(EmbeddingServer::Api::gemini);
  // The plain model name gets the prefix "models/" in both path and body, while the name in the
  // next call has it already and must not get it twice.
  ASSERT_TRUE(embed_all(gemini(server.base_url() + "/", "", "text-embedding-004"), {"a", "b"}));
  ASSERT_TRUE(embed_all(gemini(server.base_url(), "g-key", "models/e5"), {"c"}));
  auto requests = server.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/models/text-embedding-004:batchEmbedContents");
  EXPECT_EQ(requests[0].header("x-goog-api-key"), "");  // sent, empty
  // Each text is a request of its own inside the one body, and the model is repeated in each.
  EXPECT_EQ(requests[0].body,
            R"({"requests":[{"model":"models/text-embedding-004","content":{"parts":[{"text":"a"}]}},)"
            R"({"model":"models/text-embedding-004","content":{"parts":[{"text":"b"}]}}]})");
  EXPECT_EQ(requests[1].target, "/v1/models/e5:batchEmbedContents");
  EXPECT_EQ(requests[1].header("x-goog-api-key"), "g-key");
  EXPECT_EQ(requests[1].body, R"({"requests":[{"model":"models/e5","content":{"parts":[{"text":"c"}]}}]})");
}

TEST_F(EmbeddingClients, OpenAiAnswersAreSortedByIndex) {
  EmbeddingServer server;
  // The vectors arrive in the order 2, 0, 1, and each value tells which index it had. The whole
  // numbers, the additional fields and the missing "object" must not disturb the reading.
  server.rewrite_answers([](const Json&, std::string) {
    return R"({"data":[{"index":2,"embedding":[2]},{"index":0,"embedding":[0]},)"
           R"({"index":1,"embedding":[1.5],"extra":true}],"usage":{}})";
  });
  auto result = embed_all(openai(server.base_url()), {"x", "y", "z"});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, (std::vector<Embedding>{{0.0f}, {1.5f}, {2.0f}}));
}

TEST_F(EmbeddingClients, WrongVectorCountFailsAtOnce) {
  EmbeddingServer server;
  server.rewrite_answers([](const Json& request, std::string body) {
    if (request["input"].size() != 64) return body;
    auto value = *json::read_value(body);
    // Drops the last vector from an otherwise correct answer, which leaves 63 for 64 texts.
    value["data"].erase(value["data"].size() - 1);
    return json::write(value);
  });
  auto result = embed_all(openai(server.base_url()), numbered(64));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "API error: embeddings provider returned 63 vectors for 64 inputs");
  // A wrong count is not a transient error, so there is one request and no retry.
  EXPECT_EQ(server.batches().size(), 1u);
}

TEST_F(EmbeddingClients, TransientFailuresAreRetriedTwiceWithBackoff) {
  EmbeddingServer server;
  // Two failures use up both retries, and the third request gets a normal answer.
  server.fail_next({503, 503});
  const auto started = std::chrono::steady_clock::now();
  auto result = embed_all(openai(server.base_url()), {"a"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(server.batches().size(), 3u);
  // clock_.real turns the 1500 ms of backoff into the time they take on the scaled clock, about
  // 1.5 ms. Only a lower bound is checked, since a busy machine may take longer.
  EXPECT_GE(took, clock_.real(500ms + 1000ms));
  EXPECT_EQ(embed_retry_delay(0), 500ms);
  EXPECT_EQ(embed_retry_delay(1), 1000ms);

  // Clears the recorded texts, so the count below starts at zero again. Failed requests are
  // recorded as well.
  server.forget_requests();
  server.fail_next({503, 429, 502});
  auto failed = embed_all(openai(server.base_url()), {"a"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::HttpError);
  // With all three attempts failed, the caller gets the last status, not the first.
  EXPECT_EQ(failed.error().status(), 502);
  EXPECT_EQ(server.batches().size(), 3u);
}

TEST_F(EmbeddingClients, PermanentStatusesFailAfterOneRequest) {
  // 501 is a server error that still counts as permanent. For 301 the server adds a Location
  // header, so a client that followed it would report the status of another answer.
  for (unsigned status : {400u, 401u, 404u, 501u, 301u}) {
    EmbeddingServer server;
    server.fail_next({status});
    auto result = embed_all(openai(server.base_url()), {"a"});
    ASSERT_FALSE(result) << status;
    EXPECT_EQ(result.error().kind(), CoreError::Kind::HttpError);
    EXPECT_EQ(result.error().status(), status);
    EXPECT_EQ(result.error().body(), R"({"error":"scripted"})");
    EXPECT_EQ(server.batches().size(), 1u) << status;
  }
}

TEST_F(EmbeddingClients, UnreadableAnswersAreParseErrors) {
  struct Case {
    EmbeddingServer::Api api;
    std::string body;
    std::string prefix;
  };
  // The cases are text that is no JSON, an element of the wrong type, and a missing field for each
  // API. Only the start of the message is compared, because the first two go on with details of
  // the parse failure.
  const std::vector<Case> cases = {
      {EmbeddingServer::Api::openai, "not json", "Parse error: invalid embeddings response: "},
      {EmbeddingServer::Api::openai, R"({"data":[{"embedding":["x"],"index":0}]})",
       "Parse error: invalid embeddings response: "},
      {EmbeddingServer::Api::openai, R"({"data":[{"embedding":[1]}]})",
       "Parse error: invalid embeddings response: missing field `index`"},
      {EmbeddingServer::Api::gemini, R"({"embedding":[]})",
       "Parse error: invalid Gemini embeddings response: missing field `embeddings`"},
  };
  for (const Case& c : cases) {
    EmbeddingServer server(c.api);
    server.rewrite_answers([&](const Json&, std::string) { return c.body; });
    auto client = c.api == EmbeddingServer::Api::openai ? openai(server.base_url())
                                                        : gemini(server.base_url());
    auto result = embed_all(client, {"a"});
    ASSERT_FALSE(result) << c.body;
    EXPECT_TRUE(result.error().display().starts_with(c.prefix)) << result.error().display();
    EXPECT_FALSE(is_transient_error(result.error()));
    EXPECT_EQ(server.batches().size(), 1u);
  }
}

// An answer is read up to a bound, however it is padded: past it the call
// fails instead of growing memory with what a broken or hostile server sends.
TEST_F(EmbeddingClients, AnswersLongerThanTheBoundFailClearly) {
  const std::string answer = R"({"data":[{"embedding":[1],"index":0}]})";
  // The first padding brings the answer to exactly the bound, the second to one byte more. Spaces
  // after a JSON value are allowed, so the length alone decides between success and failure.
  for (std::size_t padding : {kMaxEmbeddingsResponseBytes - answer.size(), kMaxEmbeddingsResponseBytes - answer.size() + 1}) {
    EmbeddingServer server;
    server.rewrite_answers([&](const Json&, std::string) { return answer + std::string(padding, ' '); });
    // The server builds 32 MiB before its first byte, which on a loaded
    // machine under a sanitizer can take longer than the usual 5 s.
    auto result = embed_all(openai(server.base_url(), "", "m1", 120), {"a"});
    if (answer.size() + padding <= kMaxEmbeddingsResponseBytes) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(result->size(), 1u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(),
                "Parse error: invalid embeddings response: the answer is longer than 33554432 bytes");
    }
  }
}

TEST_F(EmbeddingClients, RefusedConnectionIsTransient) {
  // Nothing listens on this port, so the failure comes from the connection and there is no HTTP
  // status. The error is transient, so the call goes through its retries before it returns.
  const std::string base = "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/v1";
  auto result = embed_all(openai(base), {"a"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::RequestError);
  EXPECT_TRUE(is_transient_error(result.error()));
}

TEST_F(EmbeddingClients, AbandonedCallsLeaveNothingBehind) {
  // Abandoned while the answer is awaited: the connection is closed.
  EmbeddingServer server;
  // The request is read but never answered, so the call can end only by being abandoned.
  server.fail_next({0});
  auto waiting = run(runtime::until_cancelled(server.unanswered_arrived(),
                                              embed_in_batches(openai(server.base_url()), {"a"}, clock_)));
  EXPECT_EQ(waiting.error(), runtime::Interrupted::cancelled);
  // The server must see the connection close. Without this check, a call that returned but left
  // its request open would pass.
  EXPECT_TRUE(server.server().wait_for_aborted_replies(1, 5s));

  // Abandoned during the wait before a retry: no further request. The time
  // out is let go only once the backoff has begun (the race's own timer is
  // the first sleep, the backoff the second), so a slow first request cannot
  // make the race end before it.
  server.forget_requests();
  server.fail_next({503});
  // Time stands still on this clock until the test advances it, so neither the time-out nor the
  // backoff can run out by itself.
  test::ManualClock manual;
  std::optional<decltype(waiting)> backing_off;
  // run blocks its thread until the race is over, and this thread is needed to move the clock, so
  // the call gets a thread of its own.
  std::thread call([&] {
    backing_off = run(runtime::with_timeout(manual.clock(), 1ms,
                                            embed_in_batches(openai(server.base_url()), {"a"}, manual.clock())));
  });
  // The result is kept and checked after the join. A failed ASSERT here would return from the test
  // with the thread still joinable, and its destructor would end the whole process.
  const bool backoff_began = manual.wait_for_sleeps(2);
  // The time-out is due after 1 ms and the backoff after 500 ms, so only the race's timer fires.
  // It is advanced even if no backoff began, so that the join below can return.
  manual.advance(1ms);  // ends the race, far short of any backoff
  call.join();
  ASSERT_TRUE(backoff_began) << "the call never began its backoff after the 503";
  EXPECT_EQ(backing_off->error(), runtime::Interrupted::timed_out);
  // The call has ended with the race, so no retry can follow.
  EXPECT_EQ(server.batches().size(), 1u);
}

TEST_F(EmbeddingClients, TransientErrorTable) {
  // The table marks the border of what is retried: 501 stands alone among the 5xx statuses as
  // permanent, and a refused connection is transient while a failed TLS handshake is not. An
  // answer that was cut off may be asked for again, but one that arrived and made no sense may
  // not.
  const std::vector<std::pair<CoreError, bool>> cases = {
      {CoreError::http_error(429, ""), true},
      {CoreError::http_error(500, ""), true},
      {CoreError::http_error(502, ""), true},
      {CoreError::http_error(503, ""), true},
      {CoreError::http_error(504, ""), true},
      {CoreError::http_error(501, ""), false},
      {CoreError::http_error(400, ""), false},
      {CoreError::incomplete_response("cut"), true},
      {CoreError::request_error(std::make_shared<const http::HttpFailure>(
           http::HttpFailure::read_timeout(1s))),
       true},
      {CoreError::request_error(std::make_shared<const http::HttpFailure>(
           http::HttpFailure::Kind::Connect, "refused")),
       true},
      {CoreError::request_error(std::make_shared<const http::HttpFailure>(
           http::HttpFailure::Kind::Tls, "bad cert")),
       false},
      {CoreError::parse_error("invalid embeddings response: x"), false},
      {CoreError::api_error("embeddings provider returned 1 vectors for 2 inputs"), false},
  };
  for (const auto& [error, transient] : cases)
    EXPECT_EQ(is_transient_error(error), transient) << error.debug();
}

}  // namespace
}  // namespace tarnwick::memory::testing
