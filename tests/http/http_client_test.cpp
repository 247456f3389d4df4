// The HTTP client against real loopback servers: requests and responses,
// streaming, failure kinds, time-outs, cancellation, back-pressure, TLS.
#include "http/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "runtime/cancellation_token.hpp"
#include "runtime/race.hpp"
#include "support/dead_ends.hpp"
#include "support/http_client_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/test_certificates.hpp"

namespace tarnwick::http {
namespace {

using HttpTest = test::HttpClientTest;
using namespace std::chrono_literals;

using namespace asio::experimental::awaitable_operators;
using test::LoopbackServer;
using test::Reply;
using test::ServerRequest;
using ::testing::HasSubstr;
using ::testing::Not;

// Follows one POST both ways: what the server received and what the caller got back.
TEST_F(HttpTest, SendsRequestAndReadsHeadAndBody) {
  LoopbackServer server([](const ServerRequest& request) {
    return Reply::text(201, "echo:" + request.body).header("X-Reply", "yes");
  });
  auto client = make_client();
  // A header with an empty value must still be sent. The server's lookup gives an optional, so the
  // check below tells an empty header from an absent one.
  const HeaderList headers = {{"Authorization", "Bearer k"}, {"X-Order", "1"}, {"X-Empty", ""}};
  auto [status, reply_header,
        body] = run([&]() -> asio::awaitable<std::tuple<int, std::string, std::string>> {
    // The coroutine uses the captures of a temporary lambda, which lasts until the end of this
    // whole statement. run() therefore has to finish the coroutine before it returns, here and in
    // the similar calls below.
    auto response = co_await client->post(server.url("/v1/things?x=1"), headers, "{\"a\":1}");
    EXPECT_TRUE(response.has_value());
    auto text = co_await response->read_all();
    // The server wrote X-Reply, so this lookup also shows that letter case is ignored. The value
    // is copied into a string because the response ends with the coroutine.
    co_return std::tuple(response->status(), std::string(response->header("x-reply").value_or("")),
                         text.value_or("<failed>"));
  }());
  EXPECT_EQ(status, 201);
  EXPECT_EQ(reply_header, "yes");
  EXPECT_EQ(body, "echo:{\"a\":1}");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/things?x=1");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(requests[0].header("X-Empty"), "");
  // With an Expect header the client would hold the body back for an interim answer from the
  // server.
  EXPECT_FALSE(requests[0].header("Expect").has_value());
}

TEST_F(HttpTest, ReusesTheConnectionForSequentialRequests) {
  LoopbackServer server([](const ServerRequest&) { return Reply::text(200, "ok"); });
  auto client = make_client();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(fetch(client, server.url())), "ok");
  // fetch reads each body to its end, which leaves the connection free for the next request.
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_F(HttpTest, ReturnsARedirectAsItCame) {
  LoopbackServer server([](const ServerRequest&) {
    return Reply::text(302, "moved").header("Location", "/elsewhere");
  });
  auto client = make_client();
  auto [status, location] = run([&]() -> asio::awaitable<std::pair<int, std::string>> {
    auto response = co_await client->get(server.url("/here"));
    co_return std::pair(response->status(), std::string(response->header("Location").value_or("")));
  }());
  EXPECT_EQ(status, 302);
  EXPECT_EQ(location, "/elsewhere");
  // Following the redirect would have shown up as a second request, for /elsewhere.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpTest, DeliversEachPieceAsItArrives) {
  // The server stops after the first piece: the client can only see it if it
  // hands pieces over as they come rather than at the end of the body.
  LoopbackServer server(
      [](const ServerRequest&) { return Reply::event_stream().send("data: first\n").stall(); });
  auto client = make_client();
  auto chunk = run([&]() -> asio::awaitable<std::string> {
    auto response = co_await client->get(server.url());
    auto piece = co_await response->read_chunk();
    co_return piece&&* piece ? **piece : "<none>";
  }());
  EXPECT_EQ(chunk, "data: first\n");
}

TEST_F(HttpTest, RefusesUnsafeHeadersBeforeSendingAnything) {
  LoopbackServer server([](const ServerRequest&) { return Reply(); });
  auto client = make_client();
  // Covers line breaks, a NUL byte, a space in a name and an empty name. The NUL case gives its
  // length because the literal would otherwise end at the \0: 16 characters, the NUL and 4 more
  // make 21.
  const HeaderList cases[] = {
      {{"Authorization", "Bearer sk-secret\n"}},
      {{"Authorization", "Bearer sk-secret\r\nX-Injected: 1"}},
      {{"Authorization", std::string("Bearer sk-secret\0tail", 21)}},
      {{"X-Bad\r\nX-Injected", "sk-secret"}},
      {{"Bad Name", "sk-secret"}},
      {{"", "sk-secret"}},
  };
  for (const auto& headers : cases) {
    auto response = run(client->get(server.url(), headers));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), HttpFailure::Kind::InvalidRequest);
    // Error texts tend to end up in logs, so neither form may repeat a header's value, which can
    // be a credential. The name is held back too, as the case with a line break in the name shows.
    EXPECT_THAT(response.error().display(), Not(HasSubstr("sk-secret")));
    EXPECT_THAT(response.error().debug(), Not(HasSubstr("sk-secret")));
    EXPECT_THAT(response.error().display(), Not(HasSubstr("Injected")));
  }
  // The check comes before connecting, not merely before the request is written.
  EXPECT_EQ(server.connections_accepted(), 0u);
}

// No server is needed, since both requests are refused for what they are. The kind proves it: an
// attempt that went out and failed would be reported as a connection failure or a time-out.
TEST_F(HttpTest, RefusesOtherSchemesAndMethods) {
  auto client = make_client();
  auto ftp = run(client->get("ftp://127.0.0.1/file"));
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error().kind(), HttpFailure::Kind::InvalidRequest);
  auto put = run(client->send(HttpRequest{"PUT", "http://127.0.0.1/", {}, {}}));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind(), HttpFailure::Kind::InvalidRequest);
}

TEST_F(HttpTest, TellsConnectFailuresAndTimeOutsApart) {
  // A connection attempt to this port neither succeeds nor is refused, so it runs into the connect
  // limit.
  test::FullBacklogListener hanging;
  // Each target breaks off at a different stage: before the head, in the body by falling silent,
  // and in the body by closing the connection.
  LoopbackServer server([](const ServerRequest& request) {
    if (request.target == "/silent") return Reply::no_answer();
    if (request.target == "/stall") return Reply::event_stream().event("one").stall();
    return Reply::event_stream().event("one").drop();
  });
  struct Case {
    const char* name;
    std::string url;
    HttpFailure::Kind kind;
    bool is_timeout;
    bool is_connect;
  };
  // A connect time-out counts as a time-out and not as a connect failure, so is_connect() holds
  // for the refused port alone. A body cut off midway is neither, and it fails the fetch although
  // its first event had arrived.
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/",
       HttpFailure::Kind::Connect, false, true},
      {"connect time-out", "http://127.0.0.1:" + std::to_string(hanging.port()) + "/",
       HttpFailure::Kind::ConnectTimeout, true, false},
      {"no head", server.url("/silent"), HttpFailure::Kind::ReadTimeout, true, false},
      {"stalled body", server.url("/stall"), HttpFailure::Kind::ReadTimeout, true, false},
      {"dropped body", server.url("/drop"), HttpFailure::Kind::Receive, false, false},
  };
  // With both limits at 300 ms, the 5 s bound in the loop is generous to slow machines and still
  // catches a limit that is not applied.
  auto client = make_client(timeouts(300ms, 300ms));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::chrono::steady_clock::now();
    auto result = run(fetch(client, c.url));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().debug();
    EXPECT_EQ(result.error().is_timeout(), c.is_timeout);
    EXPECT_EQ(result.error().is_connect(), c.is_connect);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

TEST_F(HttpTest, ReadTimeOutLimitsSilenceNotTheWholeStream) {
  LoopbackServer server([](const ServerRequest&) {
    Reply reply = Reply::event_stream();
    // Eight pauses of 100 ms add up to 800 ms, twice the read limit, while each gap is a quarter
    // of it. A limit on the whole stream would end this one early.
    for (int i = 0; i < 8; ++i) reply.pause(100ms).event(std::to_string(i));
    return reply;
  });
  auto client = make_client(timeouts(1s, 400ms));
  auto body = run(fetch(client, server.url()));
  ASSERT_TRUE(body.has_value()) << body.error().debug();
  // Event 7 is the last one, so finding it shows that the stream ran to its end.
  EXPECT_THAT(*body, HasSubstr("data: 7\n"));
}

TEST_F(HttpTest, ReadTimeOutStartsAgainOnEveryByteOfTheHead) {
  // The head takes several time-outs to arrive, one byte well within each.
  LoopbackServer server([](const ServerRequest&) {
    Reply reply;
    // 30 ms is a tenth of the read limit. A status line such as "HTTP/1.1 200 OK" with its line
    // end is 17 bytes, which alone takes about 510 ms, well over the 300 ms allowed for silence.
    reply.body("ok").trickle_head(30ms);
    return reply;
  });
  auto client = make_client(timeouts(1s, 300ms));
  auto body = run(fetch(client, server.url()));
  ASSERT_TRUE(body.has_value()) << body.error().debug();
  EXPECT_EQ(*body, "ok");
}

// The ways a caller can walk away from a transfer; each must close the
// connection at once, which the server sees as the client hanging up.
TEST_F(HttpTest, AbandoningATransferClosesItsConnection) {
  // The server's handler cancels this token, so the client is cut off once its request has arrived
  // and not at a guessed moment. The handler holds a copy; both copies stand for the same
  // cancellation.
  const runtime::CancellationToken silent_request_in;
  LoopbackServer server([silent_request_in](const ServerRequest& request) {
    if (request.target == "/silent") {
      silent_request_in.cancel();
      return Reply::no_answer();
    }
    return Reply::event_stream().event("one").stall();
  });
  // The read limit is far longer than the 3 s waits below, so a connection that closes within them
  // was closed by the caller walking away and not by a time-out.
  auto client = make_client(timeouts(5s, 60s));

  // Cancelled while waiting for the head, once the server has the request.
  auto head = run(runtime::until_cancelled(silent_request_in, client->get(server.url("/silent"))));
  EXPECT_EQ(head.error(), runtime::Interrupted::cancelled) << "the head cannot have arrived";
  // The server's count runs on through the whole test, hence 1, 2 and 3. Each case waits for its
  // own abort before the next one starts.
  EXPECT_TRUE(server.wait_for_aborted_replies(1, 3s));

  // Cancelled while waiting for the next piece of the body.
  auto piece = run([&]() -> asio::awaitable<HttpResult<std::optional<std::string>>> {
    auto response = co_await client->get(server.url("/stream"));
    // Taking the first piece leaves the next read waiting on a body that has stalled.
    auto first = co_await response->read_chunk();
    EXPECT_TRUE(first && *first);
    // The || operator cancels the side that loses. The sleep wins, giving index 1, and the pending
    // read is cancelled.
    auto raced = co_await (response->read_chunk() || sleep(100ms));
    EXPECT_EQ(raced.index(), 1u);
    co_return co_await response->read_chunk();  // the transfer is over
  }());
  ASSERT_FALSE(piece.has_value());
  EXPECT_EQ(piece.error().kind(), HttpFailure::Kind::Cancelled);
  EXPECT_TRUE(server.wait_for_aborted_replies(2, 3s));

  // The response object dropped mid-stream.
  run([&]() -> asio::awaitable<void> {
    // No read is pending when this response goes out of scope at the end of the coroutine, so its
    // destruction alone has to end the transfer.
    auto response = co_await client->get(server.url("/stream"));
    (void)co_await response->read_chunk();
  }());
  settle();  // the abort is posted to the client's strand
  EXPECT_TRUE(server.wait_for_aborted_replies(3, 3s));
}

TEST_F(HttpTest, AContextDestroyedMidRequestFreesTheTransferAndItsConnection) {
  LoopbackServer server([](const ServerRequest&) { return Reply::no_answer(); });
  {
    // A context of the test's own, because it has to be destroyed while the request is still under
    // way.
    asio::io_context io;
    auto client = http::HttpClient::create(io.get_executor(), {});
    ASSERT_TRUE(client.has_value());
    asio::co_spawn(io, (*client)->get(server.url("/silent")), asio::detached);
    // Runs the context in slices of 10 ms, for about 5 s at most, until the server has the
    // request. A plain run() would wait for a reply that never comes.
    for (int i = 0; i < 500 && server.requests().empty(); ++i) io.run_for(10ms);
    ASSERT_EQ(server.requests().size(), 1u);
    // This resets the shared pointer held in the expected: the test gives up its own handle, so
    // what remains of the request belongs to the context.
    client->reset();
    // The request's coroutine and the client's teardown never run again;
    // destroying the context must still let go of the transfer, whose
    // connection then closes.
  }
  EXPECT_TRUE(server.wait_for_aborted_replies(1, 3s));
}

// Sends 48 MiB to a reader that takes one piece and then stops for a while, and measures how much
// the server could send meanwhile.
TEST_F(HttpTest, ASlowReaderPausesTheTransferInsteadOfBuffering) {
  constexpr std::size_t kPiece = 1 << 20;
  constexpr std::size_t kPieces = 48;
  std::vector<std::shared_ptr<const std::string>> pieces;
  for (std::size_t i = 0; i < kPieces; ++i) {
    pieces.push_back(std::make_shared<const std::string>(kPiece, static_cast<char>('a' + i % 26)));
  }
  LoopbackServer server([&](const ServerRequest&) {
    Reply reply = Reply::event_stream();
    for (const auto& piece : pieces) reply.send(piece);
    return reply;
  });
  // The reader stays away longer than the read time-out: a paused transfer's
  // silence is the reader's, not the server's.
  // The time-out leaves room for a slow (sanitized) build to move 48 MiB.
  auto client = make_client(timeouts(1s, 1s));
  auto [sent_while_away, total] =
      run([&]() -> asio::awaitable<std::pair<std::uint64_t, std::size_t>> {
        auto response = co_await client->get(server.url());
        if (!response) {
          ADD_FAILURE() << response.error().debug();
          co_return std::pair(0, 0);
        }
        auto first = co_await response->read_chunk();
        std::size_t total = first && *first ? (*first)->size() : 0;
        co_await sleep(1500ms);
        // Read before the reader resumes. The server's figure includes what lies in the kernel's
        // buffers, so the limit below is half the body, 24 MiB, and not something close to one
        // piece.
        std::uint64_t sent = server.body_bytes_sent();
        auto rest = co_await response->read_all();
        EXPECT_TRUE(rest.has_value());
        co_return std::pair(sent, total + (rest ? rest->size() : 0));
      }());
  // Kernel socket buffers hold a few MiB; the client holds a few hundred KiB.
  EXPECT_LT(sent_while_away, kPiece * kPieces / 2);
  // Pausing must lose nothing: all 50,331,648 bytes arrive in the end.
  EXPECT_EQ(total, kPiece * kPieces);
}

TEST_F(HttpTest, ServesManyTransfersFromOneThread) {
  LoopbackServer server([](const ServerRequest& request) {
    Reply reply = Reply::event_stream();
    for (int i = 0; i < 5; ++i) reply.event(request.target + "#" + std::to_string(i)).pause(20ms);
    return reply;
  });
  auto client = make_client();
  constexpr int kTransfers = 40;
  // Sized before the coroutines start and not resized afterwards, so each can write its own
  // element while the others run.
  std::vector<std::string> bodies(kTransfers);
  for (int i = 0; i < kTransfers; ++i) {
    // The loop variable is captured by value because the loop is over before any of these bodies
    // runs. co_spawn keeps the lambda alive as long as its coroutine.
    asio::co_spawn(
        io_,
        [&, i]() -> asio::awaitable<void> {
          auto body = co_await fetch(client, server.url("/" + std::to_string(i)));
          bodies[static_cast<std::size_t>(i)] = body.value_or("<failed>");
        },
        asio::detached);
  }
  // One after another the streams would need 40 times 100 ms, or 4 s, which is over the 3 s bound.
  // The clock starts here because the coroutines are merely queued until the context runs.
  auto started = std::chrono::steady_clock::now();
  io_.run();
  // 40 streams of 100 ms each, served side by side.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  for (int i = 0; i < kTransfers; ++i) {
    // "#4" marks the last of the five events, and the number before it shows that no stream got
    // another's data.
    EXPECT_THAT(bodies[static_cast<std::size_t>(i)],
                HasSubstr("data: /" + std::to_string(i) + "#4\n"));
  }
}

TEST_F(HttpTest, IsSafeToShareAcrossThreads) {
  LoopbackServer server([](const ServerRequest& request) {
    return Reply::event_stream().event(request.target).pause(5ms).event("end");
  });
  asio::thread_pool pool(4);
  auto client = HttpClient::create(pool.get_executor(), {});
  ASSERT_TRUE(client.has_value());
  // Atomic because callers on different pool threads add to it.
  std::atomic<int> good{0};
  for (int i = 0; i < 32; ++i) {
    // Each caller on a strand of its own, as `||` needs on a multi-threaded
    // executor; the callers still run side by side on four threads.
    asio::co_spawn(
        asio::make_strand(pool),
        [&, i, client = *client]() -> asio::awaitable<void> {
          auto response = co_await client->get(server.url("/" + std::to_string(i)));
          if (!response) co_return;
          // True for 8 of the 32 callers, which leaves 24 that read to the end.
          if (i % 4 == 0) {
            // Some callers give up half-way; the rest must not notice.
            auto raced = co_await (response->read_chunk() || sleep(1ms));
            (void)raced;
            // Either side may win the race; the response is dropped in both cases.
            co_return;
          }
          auto body = co_await response->read_all();
          // The whole body is compared, so a missing piece or one from another transfer keeps this
          // caller from being counted.
          if (body && *body == "data: /" + std::to_string(i) + "\n\ndata: end\n\n") ++good;
        },
        asio::detached);
  }
  // Each coroutine holds its own copy of the handle, so the test can drop this one while they run.
  // The client then lives until the last copy is gone.
  client->reset();
  // Waits for all the callers. Only after it is the count final, and only then may the variables
  // they hold by reference go out of scope.
  pool.join();
  EXPECT_EQ(good.load(), 24);
}

// Adds options that trust the test authority; a client made without them does not know it, which
// the tests use as the contrast.
class TlsTest : public HttpTest {
 protected:
  const test::TestCertificates& certificates = test::TestCertificates::shared();
  // Builds new options at each call, so a test can change them further without affecting another
  // client.
  HttpClientOptions trusting_test_ca() {
    HttpClientOptions options;
    options.extra_ca_file = certificates.ca_file().string();
    return options;
  }
};

// Three fetches that differ in one condition at a time: all in order, an unknown authority, and a
// certificate for another name.
TEST_F(TlsTest, VerifiesThePeerAndItsName) {
  LoopbackServer good([](const ServerRequest&) { return Reply::text(200, "secure"); },
                      certificates.server());
  LoopbackServer misnamed([](const ServerRequest&) { return Reply::text(200, "secure"); },
                          certificates.wrong_name());

  auto trusted = run(fetch(make_client(trusting_test_ca()), good.url()));
  ASSERT_TRUE(trusted.has_value()) << trusted.error().debug();
  EXPECT_EQ(*trusted, "secure");

  // The same server as in the passing case. Only the extra authority is missing, so trust in the
  // issuer decides the result.
  auto unknown_ca = run(fetch(make_client(), good.url()));
  ASSERT_FALSE(unknown_ca.has_value());
  EXPECT_EQ(unknown_ca.error().kind(), HttpFailure::Kind::Tls) << unknown_ca.error().debug();

  // Here the authority is trusted, which leaves the name in the certificate as the reason for the
  // failure.
  auto wrong_name = run(fetch(make_client(trusting_test_ca()), misnamed.url()));
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_EQ(wrong_name.error().kind(), HttpFailure::Kind::Tls) << wrong_name.error().debug();
}

TEST_F(TlsTest, ConnectTimeOutCoversTheHandshake) {
  // The TCP connection comes about, but the handshake gets no reply, so the client is left waiting
  // between connecting and sending its request.
  test::SilentListener silent;
  auto client = make_client([&] {
    auto options = trusting_test_ca();
    options.connect_timeout = 300ms;
    return options;
  }());
  std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  auto result = run(fetch(client, url));
  ASSERT_FALSE(result.has_value());
  // That wait has to count against the connect limit. A ReadTimeout here would wrongly suggest
  // that the request had been sent.
  EXPECT_EQ(result.error().kind(), HttpFailure::Kind::ConnectTimeout) << result.error().debug();
}

}  // namespace
}  // namespace tarnwick::http
