// The retry wrapper around the real chat-completions client and a loopback
// server that answers each attempt from a script.
#include "llm/retry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "llm/openai.hpp"
#include "http/http_failure.hpp"
#include "provider_harness.hpp"
#include "runtime/race.hpp"
#include "support/dead_ends.hpp"
#include "support/manual_clock.hpp"

namespace tarnwick::llm {
namespace retry_test {

using namespace std::chrono_literals;
using testing::ProviderHarness;
using testing::replay;

// Always the "openai" recordings, since the client behind the wrapper is the chat-completions one.
// A missing file throws, which fails the test instead of serving an empty stream.
std::string fixture(std::string_view name, std::string_view suffix = ".sse") {
  return testing::stream_fixture("openai", name, suffix);
}

CoreError request_error(http::HttpFailure::Kind kind) {
  return CoreError::request_error(std::make_shared<const http::HttpFailure>(kind, "x"));
}

// A failure that wraps another, to put a cause deeper in the chain.
class Wrapped final : public ErrorSource {
 public:
  explicit Wrapped(ErrorSourcePtr inner) : inner_(std::move(inner)) {}
  std::string display() const override { return "wrapped"; }
  // A borrowed pointer, valid as long as this object holds its inner failure. A null inner failure
  // ends the chain here.
  const ErrorSource* source() const override { return inner_.get(); }

 private:
  ErrorSourcePtr inner_;
};

TEST(IsRetryable, PassingFaultsOnly) {
  using K = http::HttpFailure::Kind;
  struct Case {
    CoreError error;
    bool retried;
  };
  // The retried statuses are a list, not the whole 5xx range: 501 is final while 500, 502, 503 and
  // 504 are not. Among request errors only time-outs and failed connects are retried. The wrapped
  // cases require the cause to be searched for down the chain: a timed_out error two wrappers deep
  // still counts, while a connection_reset does not.
  const Case cases[] = {
      {CoreError::http_error(429, ""), true},
      {CoreError::http_error(500, ""), true},
      {CoreError::http_error(502, ""), true},
      {CoreError::http_error(503, ""), true},
      {CoreError::http_error(504, ""), true},
      {CoreError::http_error(501, ""), false},
      {CoreError::http_error(400, ""), false},
      {CoreError::http_error(401, ""), false},
      {CoreError::http_error(404, ""), false},
      {CoreError::incomplete_response("anything"), true},
      {request_error(K::ConnectTimeout), true},
      {request_error(K::ReadTimeout), true},
      {request_error(K::Connect), true},
      {request_error(K::Dns), false},
      {request_error(K::Tls), false},
      {request_error(K::Receive), false},
      {request_error(K::InvalidRequest), false},
      {request_error(K::Cancelled), false},
      {CoreError::request_error(std::make_shared<Wrapped>(std::make_shared<Wrapped>(
           std::make_shared<IoFailure>(std::make_error_code(std::errc::timed_out))))),
       true},
      {CoreError::request_error(std::make_shared<Wrapped>(
           std::make_shared<const http::HttpFailure>(K::Connect, "refused"))),
       true},
      {CoreError::request_error(
           std::make_shared<IoFailure>(std::make_error_code(std::errc::connection_reset))),
       false},
      {CoreError::context_overflow("too long"), false},
      {CoreError::api_error("x"), false},
      {CoreError::parse_error("x"), false},
      {CoreError::other("x"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_retryable(c.error), c.retried) << c.error.debug();
  // The delay doubles from one second, counted from zero. Four calls have three waits between
  // them, so these three values are the ones a full run uses, 7 s in all.
  EXPECT_EQ(retry_delay(0), 1s);
  EXPECT_EQ(retry_delay(1), 2s);
  EXPECT_EQ(retry_delay(2), 4s);
}

// A client behind a RetryProvider, talking to a server that plays one reply
// per request from a script (the last one repeats).
class RetryTest : public ::testing::Test {
 protected:
  // Starts a fresh server and a fresh wrapper pointing at its URL. The script must hold at least
  // one reply, and it is stored before the server that reads it exists. served_ is not reset here,
  // so a test that calls this again must do that itself.
  void serve(std::vector<test::Reply> script) {
    script_ = std::move(script);
    server_ = std::make_unique<test::LoopbackServer>([this](const test::ServerRequest&) {
      std::size_t i = served_++;
      // The index is clamped to the last reply: with a script of one, requests 0 to 3 all get
      // entry 0.
      return script_.at(std::min(i, script_.size() - 1));
    });
    retry_ = std::make_unique<RetryProvider>(
        std::make_shared<OpenAiProvider>(OpenAiOptions{
            .api_base = server_->url(), .api_key = "k", .model = "m", .client = harness_.client}),
        clock_);
  }

  // Waits shrink a thousandfold, so the full 1 + 2 + 4 s take about 7 ms. A test that needs
  // another clock assigns it before serve(), which hands it to the wrapper.
  runtime::Clock clock_ = runtime::Clock::scaled(0.001);
  ProviderHarness harness_{2s};
  std::vector<test::Reply> script_;
  std::atomic<std::size_t> served_{0};
  // Declared after the script and the counter its handler reads through `this`, so it is destroyed
  // before them.
  std::unique_ptr<test::LoopbackServer> server_;
  std::unique_ptr<RetryProvider> retry_;
};

test::Reply status(unsigned code) {
  return test::Reply::json(code, R"({"error":"status )" + std::to_string(code) + "\"}");
}

TEST_F(RetryTest, PassingFaultsAreRepeatedUpToFourCalls) {
  struct Case {
    const char* what;
    std::vector<test::Reply> script;
    std::size_t calls;
    std::optional<unsigned> final_status;  // nullopt: success
  };
  std::vector<Case> cases;
  cases.push_back({"429 then success", {status(429), replay(fixture("text"))}, 2, {}});
  cases.push_back({"500 three times then success",
                   {status(500), status(500), status(500), replay(fixture("text"))},
                   4,
                   {}});
  // The single reply repeats, so the wrapper gives up by its own count: one call and three
  // repeats, after which the caller gets the last error.
  cases.push_back({"503 four times", {status(503)}, 4, 503});
  // A line that starts with a colon is a comment in an event stream. Nothing reached the caller,
  // so a repeat is still allowed.
  cases.push_back({"a stream ending early without an event, then success",
                   {test::Reply::event_stream().send(": nothing yet\n\n"), replay(fixture("text"))},
                   2,
                   {}});
  // The success waiting behind each final status would turn a wrong repeat into a passing call, so
  // both the call count and the error would expose it.
  for (unsigned final : {501u, 400u, 401u, 404u}) {
    cases.push_back({"a final status", {status(final), replay(fixture("text"))}, 1, final});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one fixture object. Without the reset the 500 case would start at index 2,
    // left by the case before it, and see one failure instead of three.
    served_ = 0;
    serve(std::move(c.script));
    auto outcome = harness_.stream(*retry_);
    EXPECT_EQ(server_->requests().size(), c.calls);
    if (c.final_status) {
      // This must be an ASSERT: reading error() from a result that holds a value is undefined.
      ASSERT_FALSE(outcome.result.has_value());
      EXPECT_EQ(outcome.result.error().status(), *c.final_status);
    } else {
      ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().debug();
      // Only the successful attempt's events reach the caller.
      EXPECT_EQ(outcome.events.size(), 3u);
    }
  }
}

TEST_F(RetryTest, WaitsOneTwoAndFourSecondsThroughItsClock) {
  clock_ = runtime::Clock::scaled(0.01);  // 70 ms in all
  serve({status(429)});
  auto start = std::chrono::steady_clock::now();
  auto outcome = harness_.stream(*retry_);
  // Only a lower bound is checked, because a loaded machine may take longer but the waits cannot
  // take less: (1 + 2 + 4) s times 0.01 is 70 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 70ms);
  EXPECT_EQ(server_->requests().size(), 4u);
  EXPECT_EQ(outcome.result.error().status(), 429);
}

TEST_F(RetryTest, AnAttemptThatStreamedAnEventIsNeverRepeated) {
  // The body ends cleanly after one text chunk: IncompleteResponse, retryable
  // in itself.
  serve({test::Reply::event_stream().event(R"({"choices":[{"delta":{"content":"Hel"}}]})"),
         replay(fixture("text"))});
  auto outcome = harness_.stream(*retry_);
  // The second scripted reply would have succeeded. A repeat would also have sent the caller the
  // start of the text twice, so the first attempt's error is returned along with the event already
  // delivered.
  EXPECT_EQ(server_->requests().size(), 1u);
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_TRUE(outcome.result.error().is(CoreError::Kind::IncompleteResponse));
  EXPECT_EQ(outcome.events, (std::vector<StreamEvent>{StreamEvent::TextDelta{"Hel"}}));
}

TEST_F(RetryTest, ACallerThatStoppedListeningStillCountsAsHavingSeenTheEvent) {
  serve({test::Reply::event_stream().event(R"({"choices":[{"delta":{"content":"Hel"}}]})"),
         replay(fixture("text"))});
  auto result = test::run_awaitable(
      harness_.io, [](RetryProvider& retry) -> asio::awaitable<Result<LlmResponse>> {
        // The receiver is gone before the call starts, so the attempt's event has nowhere to go.
        // The wrapper must decide by whether the attempt produced an event, not by whether anyone
        // received it.
        auto [events, receiver] = runtime::unbounded_channel<StreamEvent>();
        { auto gone = std::move(receiver); }
        std::vector<Message> messages{testing::user_text("Hi")};
        ChatRequest request = ChatRequest::copy_of(messages);
        co_return co_await retry.chat_stream(std::move(request), std::move(events));
      }(*retry_));
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_TRUE(result.error().is(CoreError::Kind::IncompleteResponse));
}

TEST_F(RetryTest, ConnectionFailuresAndTimeOutsAreRepeated) {
  // Refused: nothing listens on the port.
  RetryProvider refused(std::make_shared<OpenAiProvider>(OpenAiOptions{
                            .api_base = "http://127.0.0.1:" + std::to_string(test::refused_port()),
                            .api_key = "k",
                            .model = "m",
                            .client = harness_.client}),
                        clock_);
  auto outcome = harness_.stream(refused);
  ASSERT_FALSE(outcome.result.has_value());
  // Checked before the next line dereferences it. The failure is looked up through the error's
  // source chain.
  ASSERT_NE(outcome.result.error().find_source<http::HttpFailure>(), nullptr);
  EXPECT_TRUE(outcome.result.error().find_source<http::HttpFailure>()->is_connect());

  // Silent for longer than the read time-out, then a reply.
  ProviderHarness quick(150ms);
  std::atomic<int> served{0};
  test::LoopbackServer server([&](const test::ServerRequest&) {
    // Only the first request goes unanswered; the post-increment makes the second one see 1 and
    // get the recording.
    return served++ == 0 ? test::Reply::no_answer() : replay(fixture("text"));
  });
  RetryProvider retry(
      std::make_shared<OpenAiProvider>(OpenAiOptions{
          .api_base = server.url(), .api_key = "k", .model = "m", .client = quick.client}),
      clock_);
  auto retried = quick.stream(retry);
  EXPECT_TRUE(retried.result.has_value()) << retried.result.error().debug();
  EXPECT_EQ(served.load(), 2);
}

// Records which operation the wrapper called; fails the first `failures` calls.
class CountingProvider final : public LlmProvider {
 public:
  explicit CountingProvider(int failures) : failures_(failures) {}
  asio::awaitable<Result<LlmResponse>> chat(ChatRequest) override {
    ++chats;
    co_return reply();
  }
  asio::awaitable<Result<LlmResponse>> chat_stream(ChatRequest, EventSender events) override {
    ++streams;
    // All the events are sent without suspending in between, so they pile up before the wrapper's
    // forwarding can run. That is the backlog the channel test needs.
    for (int i = 0; i < 1000; ++i) events.send(StreamEvent::TextDelta{std::to_string(i)});
    co_return reply();
  }
  int chats = 0;
  int streams = 0;

 private:
  Result<LlmResponse> reply() {
    // The countdown is shared by both operations. With 2 it gives 503, 503 and then success.
    if (failures_-- > 0) return std::unexpected(CoreError::http_error(503, "busy"));
    return LlmResponse{};
  }
  int failures_;
};

TEST(RetryProvider, ChatRepeatsTheWrappedChat) {
  auto inner = std::make_shared<CountingProvider>(2);
  RetryProvider retry(inner, runtime::Clock::scaled(0.001));
  asio::io_context io;
  auto result = test::run_awaitable(io, ProviderHarness::chat_call(retry, {}, {}));
  EXPECT_TRUE(result.has_value());
  // Two failures and one success. The zero below shows that chat is repeated as chat and not
  // carried out through chat_stream.
  EXPECT_EQ(inner->chats, 3);
  EXPECT_EQ(inner->streams, 0);
}

TEST(RetryProvider, EveryEventIsInTheCallersChannelWhenTheCallReturns) {
  auto inner = std::make_shared<CountingProvider>(0);
  // The default clock is fine here: the inner provider does not fail, so there is no wait to
  // shorten.
  RetryProvider retry(inner);
  asio::io_context io;
  // The wrapper is passed as a parameter, which the coroutine frame keeps; a capture would live in
  // the closure object instead.
  auto count = test::run_awaitable(io, [](RetryProvider& retry) -> asio::awaitable<std::size_t> {
    auto [events, receiver] = runtime::unbounded_channel<StreamEvent>();
    ChatRequest request;
    auto result = co_await retry.chat_stream(std::move(request), std::move(events));
    EXPECT_TRUE(result.has_value());
    // No sender is left, so the channel ends once the queue is drained.
    std::vector<StreamEvent> seen;
    // This returns only when the channel ends, so a sender still held somewhere would hang the
    // test here instead of failing a check.
    co_await testing::drain(std::move(receiver), &seen);
    // Each text is its position in the sending loop, so a lost, doubled or reordered event shows
    // up at its index.
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i], StreamEvent(StreamEvent::TextDelta{std::to_string(i)}));
    }
    co_return seen.size();
  }(retry));
  EXPECT_EQ(count, 1000u);
}

TEST_F(RetryTest, CancellingAStreamingAttemptReleasesItsConnectionAndTheChannel) {
  // The reply sends one event and then stays open, so the attempt cannot finish by itself and has
  // to be ended by the cancellation.
  serve(
      {test::Reply::event_stream().event(R"({"choices":[{"delta":{"content":"Hel"}}]})").stall()});
  auto events = test::run_awaitable(
      harness_.io, [](RetryProvider& retry) -> asio::awaitable<std::vector<StreamEvent>> {
        using namespace asio::experimental::awaitable_operators;
        auto [sender, receiver] = runtime::unbounded_channel<StreamEvent>();
        std::vector<Message> messages{testing::user_text("Hi")};
        ChatRequest request = ChatRequest::copy_of(messages);
        // The attempt is abandoned once its first event has come through.
        auto raced = co_await (retry.chat_stream(std::move(request), std::move(sender)) || receiver.recv());
        std::vector<StreamEvent> seen;
        // The || operator cancels the side that loses. Index 0 would mean the attempt returned
        // first, and then there is no received event to read.
        if (raced.index() != 1) {
          ADD_FAILURE() << "the attempt ended before its first event";
          co_return seen;
        }
        if (auto& first = std::get<1>(raced)) seen.push_back(std::move(*first));
        // The channel ends: neither the attempt nor its forwarding task kept a
        // sender; what was sent before the cancellation is there.
        co_await testing::drain(std::move(receiver), &seen);
        co_return seen;
      }(*retry_));
  // Must come before the wait for the aborted reply: that wait blocks this thread, and nothing
  // else runs the io_context on which the abort is posted.
  harness_.settle();
  EXPECT_EQ(events, (std::vector<StreamEvent>{StreamEvent::TextDelta{"Hel"}}));
  EXPECT_TRUE(server_->wait_for_aborted_replies(1, 5s));
  // The cancelled attempt is not taken for a failure worth repeating.
  EXPECT_EQ(server_->requests().size(), 1u);
}

// The race is let go only once the wait before the second attempt has begun
// (the race's own timer is the first sleep on the clock moved by hand, that
// wait the second), so a slow first attempt cannot make it end sooner.
TEST_F(RetryTest, CancellingTheWaitEndsTheCall) {
  test::ManualClock manual;
  clock_ = manual.clock();
  serve({status(503), replay(fixture("text"))});
  std::optional<runtime::Raced<testing::CallOutcome>> raced;
  // run_awaitable blocks until the race is over, so the call gets its own thread while this one
  // moves the clock.
  std::thread call([&] {
    raced = test::run_awaitable(harness_.io, [](RetryProvider& retry, runtime::Clock clock) {
      return runtime::with_timeout(clock, 200ms, ProviderHarness::stream_call(retry, {}, {}));
    }(*retry_, manual.clock()));
  });
  // The answer is kept and asserted only after the join. Returning from the test earlier would
  // destroy a joinable std::thread, which terminates the program.
  const bool wait_began = manual.wait_for_sleeps(2);
  manual.advance(200ms);  // ends the race, far short of the 1 s wait
  // The join also makes it sound to read raced, which the other thread writes.
  call.join();
  ASSERT_TRUE(wait_began) << "the call never began its wait after the 503";
  // The race returns only once the losing call has ended: a wait that
  // ignored the cancellation would have made the second request first.
  EXPECT_EQ(raced->error(), runtime::Interrupted::timed_out);
  EXPECT_EQ(server_->requests().size(), 1u);
}

}  // namespace retry_test
}  // namespace tarnwick::llm
