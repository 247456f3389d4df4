// RetryProvider: repeats a model call whose failure is a passing one (a rate
// limit, a server error, a reply cut off in transit, a time-out, a failed
// connection). The factory wraps every client in one.
//
// A call makes at most kAttempts calls of the wrapped provider, waiting
// retry_delay(n) after a failed attempt n. It returns the wrapped provider's
// response, or the last attempt's error unchanged: a retried error is dropped
// unseen, and the wrapper adds no error of its own.
//
// Streaming: the caller never sees the events of two attempts. Each attempt's
// events pass through a forwarding task that has delivered every one of them
// to the caller's channel before the wrapper decides anything, and an attempt
// that delivered an event is never repeated, whatever its error.
//
// Cancellation: cancelling a call cancels the wrapped call in progress or the
// wait. The forwarding task ignores the cancellation: it hands on what the
// attempt had already queued and ends when the attempt's channel closes.
//
// Thread safety: immutable; calls may run concurrently and share nothing but
// the wrapped provider.
#pragma once

#include <chrono>
#include <memory>
#include <span>

#include "llm/provider.hpp"
#include "runtime/clock.hpp"

namespace tarnwick::llm {

// Whether a failed attempt may be repeated: HttpError 429, 500, 502, 503 or
// 504; IncompleteResponse; RequestError with an HTTP time-out, a failure to
// connect or an I/O time-out anywhere in its chain of causes. Nothing else.
bool is_retryable(const CoreError& error);

// The wait after failed attempt `attempt` (0, 1 or 2): 1 s, 2 s, 4 s.
std::chrono::milliseconds retry_delay(unsigned attempt);

class RetryProvider final : public LlmProvider {
 public:
  static constexpr unsigned kAttempts = 4;

  // `clock` scales the waits; tests pass a fast one.
  explicit RetryProvider(std::shared_ptr<LlmProvider> inner, runtime::Clock clock = {});

  // The wrapped provider's chat (never its chat_stream) under the retry rule.
  asio::awaitable<Result<LlmResponse>> chat(ChatRequest request) override;
  // The wrapped provider's chat_stream under the retry rule, its events
  // passed on to `events` in order.
  asio::awaitable<Result<LlmResponse>> chat_stream(ChatRequest request, EventSender events) override;

  const std::shared_ptr<LlmProvider>& inner() const { return inner_; }

 private:
  std::shared_ptr<LlmProvider> inner_;
  runtime::Clock clock_;
};

}  // namespace tarnwick::llm
