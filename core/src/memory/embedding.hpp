// EmbeddingProvider: what turns texts into embedding vectors, and
// `embed_in_batches`, the only way the memory calls one: batches of 64,
// transient failures retried, one vector per text checked.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "errors/core_error.hpp"
#include "memory/records.hpp"
#include "runtime/clock.hpp"

namespace tarnwick::memory {

// An embeddings API client. Immutable once built and shared by every memory
// operation; `embed` calls may run concurrently, each with its own request.
class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;

  // The model name the client was built with.
  virtual const std::string& model() const = 0;

  // One vector per text, in the texts' order, as the API returned them (the
  // count is not checked here), or the failure. An empty list completes at
  // once with an empty list and sends nothing.
  virtual boost::asio::awaitable<Result<std::vector<Embedding>>> embed(
      std::vector<std::string> texts) = 0;
};

// Texts per request.
inline constexpr std::size_t kEmbedBatchSize = 64;
// Calls per batch: the first and two retries.
inline constexpr unsigned kEmbedAttempts = 3;

// Whether an embedding failure is worth retrying: HttpError 429, 500, 502,
// 503 or 504; IncompleteResponse; RequestError from a time-out or a failed
// connection. The same rule as every other outside HTTP call of the agent.
bool is_transient_error(const CoreError& error);

// The wait after failed call `attempt` (0 or 1) of a batch: 500 ms, 1000 ms.
std::chrono::milliseconds embed_retry_delay(unsigned attempt);

// Embeds `texts` in batches of kEmbedBatchSize, one batch after another. A
// batch whose call fails transiently is called again after
// embed_retry_delay (waited on `clock`, not blocking the thread), at most
// kEmbedAttempts calls in all; any other failure, or the third, is the
// result, and earlier batches' vectors are dropped. A batch answered with the
// wrong number of vectors fails at once with ApiError "embeddings provider
// returned {} vectors for {} inputs" (received, sent). On success: one
// vector per text, in order. No texts: an empty list, no call.
boost::asio::awaitable<Result<std::vector<Embedding>>> embed_in_batches(
    std::shared_ptr<EmbeddingProvider> provider, std::vector<std::string> texts,
    runtime::Clock clock);

}  // namespace tarnwick::memory
