/*
 * Runs Connection over in-memory transports and checks the exact text it sends, the order in which
 * messages are handled and how pending calls end. Most tests play the far end by hand through
 * RawPeer; others join two Connections or use a transport that stalls, or that is slow and fails
 * on demand. A typical test builds the connection, calls start(), spawns calls into a TaskGroup
 * and then drives the peer inside block_on. Connection work runs on the runtime while the test
 * body goes on, so shared state is guarded by a lock, an atomic or the order of messages.
 */
#include "jsonrpc/connection.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"

namespace tarnwick::jsonrpc {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

// The far end as raw text: what the test writes arrives as one message, and
// what the connection sends is read back verbatim.
struct RawPeer {
  // Optional so that hang_up() can destroy the sender while the rest of the peer lives on and can
  // still read. send() must not be called after that.
  std::optional<runtime::Sender<std::string>> to_connection;
  runtime::Receiver<std::string> from_connection;

  // Suspends until the connection sends something. A closed channel gives "<closed>", which is not
  // JSON and matches no expected answer, so the test fails there instead of waiting.
  awaitable<std::string> next() {
    auto text = co_await from_connection.recv();
    co_return text ? *text : std::string("<closed>");
  }
  // Does not wait, as the channel is unbounded: a test can line up several messages before the
  // connection reads the first.
  void send(std::string text) { to_connection->send(std::move(text)); }
  // Ends the stream the connection reads.
  void hang_up() { to_connection.reset(); }
};

// Crosses two one-way channels: the transport gets the receiving end of the first and the sending
// end of the second, and the peer gets the two ends left over.
std::pair<std::unique_ptr<Transport>, RawPeer> raw_transport() {
  auto [to_connection, inbound] = runtime::unbounded_channel<std::string>();
  auto [outbound, from_connection] = runtime::unbounded_channel<std::string>();
  return {std::make_unique<ChannelTransport>(std::move(inbound), std::move(outbound)),
          RawPeer{std::move(to_connection), std::move(from_connection)}};
}

class ConnectionTest : public ::testing::Test {
 protected:
  // As a fixture member it outlives the connections and task groups local to a test body, which
  // run on its executor.
  runtime::Runtime runtime{4};
};

// An echo server: "echo" returns its params, "fail" an error with data,
// "slow" waits for its params' "ms" before answering.
Connection::Handlers echo_handlers(runtime::Clock clock = {}) {
  Connection::Handlers handlers;
  // The request is taken by value so that it lives in the coroutine frame: "slow" still needs its
  // params after the sleep.
  handlers.request = [clock](Request request) -> awaitable<std::expected<RawJson, Error>> {
    if (request.method == "echo") co_return request.params.value_or(RawJson());
    if (request.method == "fail") co_return std::unexpected(Error{-32002, "Resource not found", Json("x")});
    if (request.method == "slow") {
      // "slow" must come with an object that holds an integer "ms".
      auto params = request.params->value();
      co_await clock.sleep(std::chrono::milliseconds(params->at("ms").get<int>()));
      co_return *request.params;
    }
    co_return std::unexpected(Error::method_not_found());
  };
  return handlers;
}

// The echoed params carry the index of their call, so a matching "i" shows that the answer reached
// the right caller even though twenty were pending.
TEST_F(ConnectionTest, TwoPeersCallEachOtherConcurrentlyAndAnswersFindTheirCalls) {
  auto [a_end, b_end] = channel_transport_pair();
  Connection client(runtime.executor(), std::move(a_end), {});
  client.start();
  Connection server(runtime.executor(), std::move(b_end), {.handlers = echo_handlers()});
  server.start();

  runtime::TaskGroup group(runtime.executor());
  std::vector<runtime::JoinHandle<CallResult>> calls;
  // Later calls answer sooner, so answers come back out of order.
  for (int i = 0; i < 20; ++i) {
    // Call 0 sleeps (20 - 0) * 2 = 40 ms and call 19 only 2 ms, which reverses the order of the
    // answers.
    auto params = RawJson::from_value(Json{{"ms", (20 - i) * 2}, {"i", i}});
    calls.push_back(group.spawn(client.call("slow", params)));
  }
  // The lambda is called on the spot and its closure lives until block_on returns, so the
  // coroutine may use its captures after suspending. The same pattern is used in the tests below.
  runtime.block_on([&]() -> awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      auto result = co_await calls[i].join();
      EXPECT_TRUE(result && result->has_value());
      // ASSERT macros leave by a plain return, which a coroutine does not allow, so an if guards
      // the dereference after the non-stopping EXPECT.
      if (result && result->has_value()) {
        EXPECT_EQ((*result)->value()->at("i"), i);
      }
    }
    auto failed = co_await client.call("fail");
    EXPECT_TRUE(failed.error().is(CallError::Kind::remote));
    // display() appends the error's data as JSON, which is why the x is in quotes.
    EXPECT_EQ(failed.error().display(), "Resource not found: \"x\"");
    auto unknown = co_await client.call("nope");
    EXPECT_EQ(unknown.error().error(), Error::method_not_found());
    auto ping = co_await server.call("ping");  // answered by the client's connection itself
    EXPECT_EQ(ping->text(), "{}");
  }());
  EXPECT_EQ(client.pending_calls(), 0u);
}

TEST_F(ConnectionTest, AnswersMalformedMessagesAndReportsBrokenResponses) {
  auto [transport, peer] = raw_transport();
  std::mutex mutex;
  std::vector<std::string> reports;
  Connection::Options options;
  // Called from the connection's side while the test thread is elsewhere, hence the mutex around
  // reports.
  options.on_protocol_error = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    reports.push_back(what);
  };
  Connection connection(runtime.executor(), std::move(transport), std::move(options));
  connection.start();
  runtime.block_on([&]() -> awaitable<void> {
    // No id can be taken from text that does not parse, so the answer carries a null one.
    peer.send("{oops");
    auto answer = Json::parse(co_await peer.next());
    EXPECT_EQ(answer["error"]["code"], kParseError);
    EXPECT_TRUE(answer["id"].is_null());

    // Here params is neither an array nor an object, which makes the request invalid, but its id
    // is readable and is sent back.
    peer.send(R"({"jsonrpc":"2.0","id":"q","method":"tools/list","params":1})");
    answer = Json::parse(co_await peer.next());
    EXPECT_EQ(answer["error"]["code"], kInvalidRequest);
    EXPECT_EQ(answer["id"], "q");

    // No request handler is set in the options, so any method but the built-in ping is answered as
    // not found.
    peer.send(R"({"jsonrpc":"2.0","id":9,"method":"anything"})");
    EXPECT_EQ(co_await peer.next(),
              R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found"}})");

    peer.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
    EXPECT_EQ(co_await peer.next(), R"({"jsonrpc":"2.0","id":"p","result":{}})");

    // A broken response to a call in flight fails that call.
    auto executor = co_await asio::this_coro::executor;
    runtime::TaskGroup calls(executor);
    auto call = calls.spawn(connection.call("m"));
    // The id is taken from the text actually sent, so the test does not depend on how the
    // connection numbers its calls.
    auto sent = Json::parse(co_await peer.next());
    // Doubled braces are literal ones to fmt. The response holds both a result and an error, which
    // JSON-RPC forbids, and its id matches the waiting call.
    peer.send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":1,"error":{{}}}})",
                          sent["id"].get<int>()));
    auto failed = co_await call.join();
    EXPECT_TRUE(failed->error().is(CallError::Kind::malformed));

    // Responses nobody awaits are reported.
    peer.send(R"({"jsonrpc":"2.0","id":12345,"result":1})");
    peer.send(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    peer.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");  // a marker: all of the above are read
    co_await peer.next();
  }());
  std::lock_guard lock(mutex);
  // An ASSERT works here, outside the coroutine, and stops the test before reports is indexed.
  // Just two reports also means that the bad requests and the broken answer to a waiting call were
  // not reported.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].find("12345"), std::string::npos);
  EXPECT_NE(reports[1].find("Parse error"), std::string::npos);
  EXPECT_EQ(connection.protocol_errors(), 2u);
}

TEST_F(ConnectionTest, NotificationsReachTheHandlerBeforeALaterResponse) {
  auto [transport, peer] = raw_transport();
  // Needs no lock: the handler's pushes come before the response that settles the call, and the
  // test looks only after joining that call.
  auto seen = std::make_shared<std::vector<std::string>>();
  Connection::Options options;
  options.handlers.notification = [seen](Notification n) -> awaitable<void> {
    seen->push_back(n.method);
    co_return;
  };
  Connection connection(runtime.executor(), std::move(transport), std::move(options));
  connection.start();
  runtime.block_on([&]() -> awaitable<void> {
    runtime::TaskGroup calls(co_await asio::this_coro::executor);
    auto call = calls.spawn(connection.call("prompt"));
    auto sent = Json::parse(co_await peer.next());
    // Sends u0 to u49 ahead of the response; handling any of them later than the response would
    // leave seen short of fifty.
    for (int i = 0; i < 50; ++i) peer.send(fmt::format(R"({{"jsonrpc":"2.0","method":"u{}"}})", i));
    peer.send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":"done"}})", sent["id"].get<int>()));
    auto result = co_await call.join();
    EXPECT_EQ((*result)->text(), R"("done")");
    EXPECT_EQ(seen->size(), 50u);  // read on the one reading task, before the response
  }());
}

TEST_F(ConnectionTest, EveryPendingCallSettlesWhenTheTransportEnds) {
  auto [transport, peer] = raw_transport();
  Connection connection(runtime.executor(), std::move(transport), {});
  connection.start();
  runtime.block_on([&]() -> awaitable<void> {
    runtime::TaskGroup calls(co_await asio::this_coro::executor);
    std::vector<runtime::JoinHandle<CallResult>> handles;
    for (int i = 0; i < 5; ++i) handles.push_back(calls.spawn(connection.call("m")));
    // Reading five requests proves that all the calls are registered and sent; without this the
    // count below could be taken too early.
    for (int i = 0; i < 5; ++i) co_await peer.next();
    EXPECT_EQ(connection.pending_calls(), 5u);
    peer.hang_up();
    for (auto& handle : handles) {
      auto result = co_await handle.join();
      EXPECT_FALSE(result->has_value());
      // A result that holds a value has no error to look at, so the remaining checks are skipped.
      if (result->has_value()) continue;
      EXPECT_TRUE(result->error().is(CallError::Kind::closed));
      EXPECT_EQ(result->error().display(), "connection closed: the peer ended the stream");
    }
    // The checks that follow need a connection that is fully closed: a new call must then fail as
    // closed instead of waiting, and notify() must return false.
    co_await connection.wait_closed();
    auto late = co_await connection.call("m");
    EXPECT_TRUE(late.error().is(CallError::Kind::closed));
    EXPECT_FALSE(connection.notify("n"));
  }());
  EXPECT_EQ(connection.pending_calls(), 0u);
}

TEST_F(ConnectionTest, AnAbandonedCallIsForgottenAndCancelledAtThePeer) {
  auto [transport, peer] = raw_transport();
  Connection::Options options;
  options.cancel_method = "notifications/cancelled";
  Connection connection(runtime.executor(), std::move(transport), std::move(options));
  connection.start();
  runtime.block_on([&]() -> awaitable<void> {
    // The peer never answers, so the timeout wins after 20 ms and abandons the call while its
    // request is already out.
    auto raced = co_await runtime::with_timeout(runtime::Clock(), 20ms, connection.call("slow"));
    EXPECT_EQ(raced.error(), runtime::Interrupted::timed_out);
    auto sent = Json::parse(co_await peer.next());
    // The request comes first and the cancel notice second; its requestId must repeat the id of
    // that request for the peer to know what to stop.
    auto cancel = Json::parse(co_await peer.next());
    EXPECT_EQ(cancel["method"], "notifications/cancelled");
    EXPECT_EQ(cancel["params"]["requestId"], sent["id"]);
  }());
  EXPECT_EQ(connection.pending_calls(), 0u);
}

TEST_F(ConnectionTest, DroppingTheConnectionSettlesCallsStillWaiting) {
  auto [transport, peer] = raw_transport();
  // Held by pointer so that the test can destroy the connection in the middle of the coroutine.
  auto connection = std::make_unique<Connection>(runtime.executor(), std::move(transport),
                                                 Connection::Options{});
  connection->start();
  runtime.block_on([&]() -> awaitable<void> {
    runtime::TaskGroup calls(co_await asio::this_coro::executor);
    auto call = calls.spawn(connection->call("m"));
    // Waits until the request is out, so the call is really pending when the connection goes away.
    // After the reset only the call's handle may be used.
    co_await peer.next();
    connection.reset();
    auto result = co_await call.join();
    EXPECT_TRUE(result->error().is(CallError::Kind::closed));
  }());
}

TEST_F(ConnectionTest, NothingIsReadBeforeStartSoHandlersSeeWhatTheOwnerSetUpAfterConstruction) {
  auto [transport, peer] = raw_transport();
  // Sent before the connection exists: the first read would take it at once.
  peer.send(R"({"jsonrpc":"2.0","id":1,"method":"who"})");
  // Atomic because the handler loads it on the runtime while the test thread stores it.
  auto owner = std::make_shared<std::atomic<const char*>>(nullptr);
  Connection::Options options;
  options.handlers.request = [owner](Request) -> awaitable<std::expected<RawJson, Error>> {
    const char* name = owner->load();
    co_return RawJson::from_value(Json(name == nullptr ? "nobody" : name));
  };
  Connection connection(runtime.executor(), std::move(transport), std::move(options));
  // A call made before start() waits in the queue.
  runtime::TaskGroup calls(runtime.executor());
  auto early = calls.spawn(connection.call("early"));
  // Stored after construction but before start(): had the waiting request been read any earlier,
  // the answer would be "nobody".
  owner->store("the owner");
  connection.start();
  connection.start();  // once only
  runtime.block_on([&]() -> awaitable<void> {
    std::vector<Json> seen;
    for (int i = 0; i < 2; ++i) seen.push_back(Json::parse(co_await peer.next()));
    // The answer to "who" and the queued call may go out in either order. Sorting on whether
    // "method" is present puts the response, false, before the request, true.
    std::ranges::sort(seen, {}, [](const Json& m) { return m.contains("method"); });
    EXPECT_EQ(seen[0]["result"].get<std::string>(), "the owner");
    EXPECT_EQ(seen[1]["method"].get<std::string>(), "early");
    peer.send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":1}})", seen[1]["id"].get<int>()));
    auto answered = co_await early.join();
    EXPECT_EQ((*answered)->text(), "1");
  }());
}

TEST_F(ConnectionTest, AHandlerThatThrowsIsAnsweredWithInternalErrorAndTheNextRequestStillServed) {
  auto [transport, peer] = raw_transport();
  Connection::Options options;
  options.handlers.request = [](Request request) -> awaitable<std::expected<RawJson, Error>> {
    // get<bool>() on the string "yes" throws a type_error from the JSON library, and its message
    // must show up in the error's data.
    if (request.method == "typed") {
      // What a lenient read of a wrong-typed field does.
      (void)request.params->value()->at("flag").get<bool>();
    }
    // An int is not a std::exception and has no message to pass on, so the data is a fixed text.
    if (request.method == "odd") throw 7;
    co_return RawJson::trusted("true");
  };
  Connection connection(runtime.executor(), std::move(transport), std::move(options));
  connection.start();
  runtime.block_on([&]() -> awaitable<void> {
    peer.send(R"({"jsonrpc":"2.0","id":1,"method":"typed","params":{"flag":"yes"}})");
    auto answer = Json::parse(co_await peer.next());
    EXPECT_EQ(answer["id"], 1);
    EXPECT_EQ(answer["error"]["code"], -32603);
    EXPECT_EQ(answer["error"]["message"].get<std::string>(), "Internal error");
    EXPECT_NE(answer["error"]["data"].get<std::string>().find("type must be boolean"), std::string::npos);
    peer.send(R"({"jsonrpc":"2.0","id":2,"method":"odd"})");
    EXPECT_EQ(co_await peer.next(),
              R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"Internal error","data":"the handler failed"}})");
    peer.send(R"({"jsonrpc":"2.0","id":3,"method":"fine"})");
    EXPECT_EQ(co_await peer.next(), R"({"jsonrpc":"2.0","id":3,"result":true})");
  }());
  // Neither exception may end the connection; the request with id 3 was served after both.
  EXPECT_FALSE(connection.is_closed());
}

// A peer that stops reading: every write waits until the connection ends.
class StalledTransport final : public Transport {
 public:
  awaitable<Result<std::optional<Inbound>>> read() override {
    auto message = co_await inbound_.second.recv();
    co_return std::nullopt;
  }
  // Waits on a channel that nothing sends to, so the first write holds up the connection's writer
  // and later messages pile up in the queue.
  awaitable<Result<void>> write(Outgoing) override {
    (void)co_await never_.second.recv();
    co_return Result<void>{};
  }

 private:
  // The transport keeps the Sender too. If it were dropped, recv() would finish and read() would
  // report the end of the stream, closing the connection for the wrong reason.
  std::pair<runtime::Sender<std::string>, runtime::Receiver<std::string>> inbound_ =
      runtime::unbounded_channel<std::string>();
  std::pair<runtime::Sender<int>, runtime::Receiver<int>> never_ = runtime::unbounded_channel<int>();
};

TEST_F(ConnectionTest, APeerThatStopsReadingEndsTheConnectionOnceTheQueueIsFull) {
  Connection connection(runtime.executor(), std::make_unique<StalledTransport>(),
                        {.max_message_bytes = 1024, .max_queued_bytes = 4096});
  connection.start();
  runtime::TaskGroup calls(runtime.executor());
  // One call is left waiting to show that this way of ending settles calls too.
  auto call = calls.spawn(connection.call("waits"));
  const std::string params = fmt::format(R"(["{}"])", std::string(100, 'x'));
  // Counts the notifications accepted; notify() returns false once the queue is over its limit,
  // which ends the loop.
  int queued = 0;
  while (connection.notify("n", RawJson::trusted(params))) ++queued;
  // Whatever the writer took before it stalled, plus a queue's worth.
  const int per_message = static_cast<int>(notification_text("n", nullptr).size() + params.size() + 10);
  EXPECT_GE(queued, 4096 / per_message - 1);
  EXPECT_LE(queued, 2 * (4096 / (per_message - 20)) + 1);
  // Read without waiting: the reason must already be set when notify() returns false.
  EXPECT_NE(connection.close_reason()->find("the peer stopped reading"), std::string::npos);
  runtime.block_on([&]() -> awaitable<void> {
    auto result = co_await call.join();
    EXPECT_TRUE(result->error().is(CallError::Kind::closed));
  }());
}

TEST_F(ConnectionTest, RequestsBeyondTheCapAreAnsweredAtOnceAndTheRestServed) {
  auto [transport, peer] = raw_transport();
  auto [release, released] = runtime::unbounded_channel<int>();
  // The held requests wait on one receiver through this shared pointer, and each value sent lets
  // one of them go.
  auto shared_released = std::make_shared<runtime::Receiver<int>>(std::move(released));
  Connection::Options options;
  options.max_concurrent_requests = 2;
  options.handlers.request = [shared_released](Request request) -> awaitable<std::expected<RawJson, Error>> {
    if (request.method == "hold") (void)co_await shared_released->recv();
    // The result is the request's own id, so an answer shows which request it belongs to.
    co_return RawJson::trusted(request.id.to_json());
  };
  Connection connection(runtime.executor(), std::move(transport), std::move(options));
  connection.start();
  runtime.block_on([&]() -> awaitable<void> {
    // Requests 1 and 2 take both slots and wait; 3 and 4 must be refused while those are still
    // held, not queued behind them.
    for (int id = 1; id <= 4; ++id) peer.send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"hold"}})", id));
    for (int id = 3; id <= 4; ++id) {
      EXPECT_EQ(co_await peer.next(),
                fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32603,"message":"Internal error",)"
                            R"("data":"too many requests at once: the limit is 2"}}}})",
                            id));
    }
    release.send(0);
    release.send(0);
    std::vector<std::string> answered;
    for (int i = 0; i < 2; ++i) answered.push_back(co_await peer.next());
    // Either held request may finish first, so the answers are sorted before comparing.
    std::ranges::sort(answered);
    EXPECT_EQ(answered, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":1})",
                                                  R"({"jsonrpc":"2.0","id":2,"result":2})"}));
    // Served ones free their slots.
    for (int id = 5; id <= 6; ++id) {
      // Sent one at a time, each answered before the next. If the finished requests had kept their
      // slots, these would be refused as well.
      peer.send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"now"}})", id));
      EXPECT_EQ(co_await peer.next(), fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, id));
    }
  }());
}

TEST_F(ConnectionTest, AMessageOverTheLimitEndsTheConnection) {
  auto [transport, peer] = raw_transport();
  Connection connection(runtime.executor(), std::move(transport), {.max_message_bytes = 64});
  connection.start();
  runtime.block_on([&]() -> awaitable<void> {
    // The message is 144 bytes long, 100 of them the x's, against a limit of 64.
    peer.send(R"({"jsonrpc":"2.0","method":"n","params":[")" + std::string(100, 'x') + R"("]})");
    co_await connection.wait_closed();
  }());
  EXPECT_NE(connection.close_reason()->find("limit is 64 bytes"), std::string::npos);
}

// A transport that records how many writes overlap, writes slowly and can be
// told to fail its n-th write.
class SlowTransport final : public Transport {
 public:
  // Counts writes from zero: 0 fails the first write, and a number past the last write fails none.
  explicit SlowTransport(int fail_at) : fail_at_(fail_at) {}
  awaitable<Result<std::optional<Inbound>>> read() override {
    auto message = co_await inbound_.recv();
    if (!message) co_return std::nullopt;
    co_return Inbound(std::move(*message));
  }
  awaitable<Result<void>> write(Outgoing message) override {
    // The count goes up before the sleep and down after it, so a second write started within that
    // millisecond finds it above one.
    if (++in_flight_ > 1) overlapped_ = true;
    co_await runtime::Clock().sleep(1ms);
    --in_flight_;
    // Compares the number of earlier writes, then adds one. A failing write returns before any
    // answer is queued, so its call can only settle through the closing of the connection.
    if (writes_++ == fail_at_) co_return std::unexpected(CoreError::other("broken pipe"));
    // Every request is answered with its own id.
    auto sent = Json::parse(message.text);
    // A message without an id is a notification and gets no answer.
    if (sent.contains("id")) {
      answers_.send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", sent["id"].dump(),
                                sent["id"].dump()));
    }
    co_return Result<void>{};
  }
  std::atomic<bool> overlapped_{false};

 private:
  int fail_at_;
  int writes_ = 0;
  std::atomic<int> in_flight_{0};
  std::pair<runtime::Sender<std::string>, runtime::Receiver<std::string>> channel_ =
      runtime::unbounded_channel<std::string>();
  // References to the two halves of channel_. Members are initialised in the order they are
  // declared, so channel_ has to stay above them.
  runtime::Sender<std::string>& answers_ = channel_.first;
  runtime::Receiver<std::string>& inbound_ = channel_.second;
};

TEST_F(ConnectionTest, WritesOneAtATimeAndAFailedWriteAtAnyStepSettlesEveryCall) {
  // Six calls make writes 0 to 5, so the values 0 to 5 each break one of them, while 6 to 8 break
  // none and every call must be answered.
  for (int fail_at = 0; fail_at <= 8; ++fail_at) {
    SCOPED_TRACE(fail_at);
    auto transport = std::make_unique<SlowTransport>(fail_at);
    // The connection takes ownership of the transport; this pointer stays valid because the
    // connection lives to the end of the loop body.
    auto* observed = transport.get();
    Connection connection(runtime.executor(), std::move(transport), {});
    connection.start();
    int answered = 0;
    int closed = 0;
    runtime.block_on([&]() -> awaitable<void> {
      runtime::TaskGroup calls(co_await asio::this_coro::executor);
      std::vector<runtime::JoinHandle<CallResult>> handles;
      for (int i = 0; i < 6; ++i) handles.push_back(calls.spawn(connection.call("m")));
      for (auto& handle : handles) {
        auto result = co_await handle.join();
        if (result->has_value()) {
          ++answered;
        } else {
          EXPECT_TRUE(result->error().is(CallError::Kind::closed));
          // A closed call must name the cause, the error that the failed write returned.
          EXPECT_NE(result->error().display().find("broken pipe"), std::string::npos);
          ++closed;
        }
      }
    }());
    EXPECT_EQ(answered + closed, 6);
    // An answer still unread when the write fails is lost with the connection.
    EXPECT_LE(answered, std::min(fail_at, 6));
    if (fail_at >= 6) {
      EXPECT_EQ(answered, 6);
    }
    EXPECT_FALSE(observed->overlapped_);
    EXPECT_EQ(connection.pending_calls(), 0u);
  }
}

}  // namespace
}  // namespace tarnwick::jsonrpc
