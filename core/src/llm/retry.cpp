#include "llm/retry.hpp"

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <system_error>

#include "http/http_failure.hpp"

namespace tarnwick::llm {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

bool is_passing_transport_failure(const ErrorSource* cause) {
  for (; cause != nullptr; cause = cause->source()) {
    if (auto* failure = dynamic_cast<const http::HttpFailure*>(cause)) {
      if (failure->is_timeout() || failure->is_connect()) return true;
    } else if (auto* io = dynamic_cast<const IoFailure*>(cause)) {
      if (io->code() == std::errc::timed_out) return true;
    }
  }
  return false;
}

// Hands the attempt's events on to the caller, noting that one was seen.
// Ends when the attempt's channel is closed and drained, or at once when the
// caller's receiver is gone (later sends of the attempt then fail).
asio::awaitable<void> forward_stream_events(runtime::Receiver<StreamEvent> attempt,
                                            std::shared_ptr<std::atomic<bool>> emitted,
                                            EventSender events) {
  // What the attempt queued before a cancellation still belongs to the caller;
  // the attempt's channel closes once its call is gone, which ends this loop.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  while (auto event = co_await attempt.recv()) {
    emitted->store(true, std::memory_order_release);
    if (!events.send(std::move(*event))) co_return;
  }
}

}  // namespace

bool is_retryable(const CoreError& error) {
  switch (error.kind()) {
    case CoreError::Kind::HttpError: {
      const std::uint16_t status = error.status();
      return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
    }
    case CoreError::Kind::IncompleteResponse:
      return true;
    case CoreError::Kind::RequestError:
      return is_passing_transport_failure(error.source());
    default:
      return false;
  }
}

std::chrono::milliseconds retry_delay(unsigned attempt) {
  return std::chrono::milliseconds(1000 << attempt);
}

RetryProvider::RetryProvider(std::shared_ptr<LlmProvider> inner, runtime::Clock clock)
    : inner_(std::move(inner)), clock_(clock) {}

asio::awaitable<Result<LlmResponse>> RetryProvider::chat(ChatRequest request) {
  for (unsigned attempt = 0;; ++attempt) {
    // Each attempt owns a copy of the request: pointers, not messages.
    auto result = co_await inner_->chat(request);
    if (result || attempt + 1 == kAttempts || !is_retryable(result.error())) co_return result;
    co_await clock_.sleep(retry_delay(attempt));
  }
}

asio::awaitable<Result<LlmResponse>> RetryProvider::chat_stream(
    ChatRequest request, EventSender events) {
  for (unsigned attempt = 0;; ++attempt) {
    // The attempt's call and its forwarding task run side by side; awaiting
    // both means every event of the attempt is in the caller's channel, and
    // `emitted` final, before the outcome is judged.
    auto [attempt_events, attempt_receiver] = runtime::unbounded_channel<StreamEvent>();
    auto emitted = std::make_shared<std::atomic<bool>>(false);
    auto result = co_await (inner_->chat_stream(request, std::move(attempt_events)) &&
                            forward_stream_events(std::move(attempt_receiver), emitted, events));
    if (result || attempt + 1 == kAttempts || !is_retryable(result.error()) ||
        emitted->load(std::memory_order_acquire)) {
      co_return result;
    }
    co_await clock_.sleep(retry_delay(attempt));
  }
}

}  // namespace tarnwick::llm
