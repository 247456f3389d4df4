// The two embeddings API clients: OpenAiEmbedder (POST {base}/embeddings,
// for OpenAI and every OpenAI-compatible endpoint) and GeminiEmbedder (POST
// {base}/{models/...}:batchEmbedContents).
//
// Each client owns an HTTP client of its own, with a connect time-out and a
// read time-out (the longest silence while the answer arrives) of
// `timeout_secs`, no overall time-out and no redirects followed. The base URL
// is `api_base` without trailing "/".
//
// `embed` fails with:
// - RequestError wrapping the http::HttpFailure when the request cannot be
//   sent or the connection fails (its kind tells a time-out or a refused
//   connection, which are transient);
// - HttpError {status, body} for any status outside 200-299 (3xx included);
//   the body is the response's text (its first 64 KiB), empty when it cannot
//   be read;
// - ParseError "invalid embeddings response: {}" (OpenAI-compatible) or
//   "invalid Gemini embeddings response: {}" when the body cannot be read, is
//   longer than kMaxEmbeddingsResponseBytes ("the answer is longer than {}
//   bytes"; nothing past it is received) or is not of the expected shape,
//   with the HTTP client's or the JSON reader's description.
// The API key goes only into its header, never into an error text.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "memory/embedding.hpp"

namespace tarnwick::http {
class HttpClient;
}

namespace tarnwick::memory {

// The largest answer read: a batch of 64 vectors of 8192 dimensions, at
// about 24 bytes per number in JSON, takes 12.6 MB.
inline constexpr std::size_t kMaxEmbeddingsResponseBytes = 32 * 1024 * 1024;

struct EmbedderSettings {
  std::string api_base;  // as configured
  std::string api_key;   // may be empty
  std::string model;     // already trimmed
  std::uint64_t timeout_secs = 120;
};

class OpenAiEmbedder final : public EmbeddingProvider {
 public:
  // Other "failed to build HTTP client: {}" when the HTTP client cannot be
  // made. Its transfers run on `executor`'s io_context, which must outlive it.
  static Result<std::shared_ptr<OpenAiEmbedder>> create(boost::asio::any_io_executor executor,
                                                        EmbedderSettings settings);

  const std::string& model() const override { return settings_.model; }
  // Body {"model", "input": [texts]}; header `authorization: Bearer {key}`
  // only when the key is not empty. The answer's "data" items, sorted by
  // "index" (stable), give the vectors.
  boost::asio::awaitable<Result<std::vector<Embedding>>> embed(
      std::vector<std::string> texts) override;

  OpenAiEmbedder(EmbedderSettings settings, std::shared_ptr<http::HttpClient> client);

 private:
  EmbedderSettings settings_;
  std::shared_ptr<http::HttpClient> client_;
};

class GeminiEmbedder final : public EmbeddingProvider {
 public:
  // As OpenAiEmbedder::create.
  static Result<std::shared_ptr<GeminiEmbedder>> create(boost::asio::any_io_executor executor,
                                                        EmbedderSettings settings);

  const std::string& model() const override { return settings_.model; }
  // Body {"requests": [{"model": path, "content": {"parts": [{"text"}]}}]},
  // the path being the model prefixed with "models/" unless it already is;
  // header `x-goog-api-key` always, empty or not. The answer's "embeddings"
  // give the vectors in order.
  boost::asio::awaitable<Result<std::vector<Embedding>>> embed(
      std::vector<std::string> texts) override;

  GeminiEmbedder(EmbedderSettings settings, std::shared_ptr<http::HttpClient> client);

 private:
  EmbedderSettings settings_;
  std::shared_ptr<http::HttpClient> client_;
};

}  // namespace tarnwick::memory
