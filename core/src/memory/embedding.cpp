/*
 * Embeds a list of texts through a provider in batches: they go out in turn, each is retried on
 * transient errors, and the vectors are collected in text order. The first failure that is not
 * retried ends the whole run.
 */
#include "memory/embedding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "llm/retry.hpp"

namespace tarnwick::memory {

bool is_transient_error(const CoreError& error) { return llm::is_retryable(error); }

std::chrono::milliseconds embed_retry_delay(unsigned attempt) {
  return std::chrono::milliseconds(500) * (1u << attempt);
}

boost::asio::awaitable<Result<std::vector<Embedding>>> embed_in_batches(
    std::shared_ptr<EmbeddingProvider> provider, std::vector<std::string> texts,
    runtime::Clock clock) {
  std::vector<Embedding> vectors;
  vectors.reserve(texts.size());
  for (std::size_t start = 0; start < texts.size(); start += kEmbedBatchSize) {
    // 130 texts give the ranges 0-64, 64-128 and 128-130, the end being exclusive.
    const std::size_t end = std::min(texts.size(), start + kEmbedBatchSize);
    std::vector<std::string> batch(std::make_move_iterator(texts.begin() + start),
                                   std::make_move_iterator(texts.begin() + end));
    for (unsigned attempt = 0;; ++attempt) {
      // The batch is passed as a copy, so a retry still has the texts to send.
      auto answer = co_await provider->embed(batch);
      if (!answer) {
        if (attempt + 1 < kEmbedAttempts && is_transient_error(answer.error())) {
          co_await clock.sleep(embed_retry_delay(attempt));
          continue;
        }
        co_return std::unexpected(std::move(answer.error()));
      }
      if (answer->size() != batch.size()) {
        co_return std::unexpected(CoreError::api_error(fmt::format(
            "embeddings provider returned {} vectors for {} inputs", answer->size(), batch.size())));
      }
      std::move(answer->begin(), answer->end(), std::back_inserter(vectors));
      break;
    }
  }
  co_return vectors;
}

}  // namespace tarnwick::memory
