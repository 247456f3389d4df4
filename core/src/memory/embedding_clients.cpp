/*
 * Implements embedding requests to two kinds of API over one shared path. Each client builds its
 * URL, headers and JSON body, then post_for sends them through request_embeddings, reads the
 * answer under a size limit and parses it into the wire record for that API. The records at the
 * top mirror the JSON and are tied to it by their json_schema functions. A failure comes back as
 * an error result, which the clients pass on unchanged; they neither retry nor check that the
 * number of vectors matches the texts.
 */
#include "memory/embedding_clients.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "llm/http.hpp"
#include "llm/wire.hpp"
#include "http/http_client.hpp"
#include "json/json.hpp"
#include "text/utf8.hpp"

namespace tarnwick::memory {
namespace {

namespace asio = boost::asio;

// ---- wire records

struct OpenAiRequest {
  std::string model;
  // One entry per text; the answer's index values refer to positions in this list.
  std::vector<std::string> input;
};
constexpr auto json_schema(json::tag_t<OpenAiRequest>) {
  return json::record<OpenAiRequest>("OpenAiRequest",
                                     json::required("model", &OpenAiRequest::model),
                                     json::required("input", &OpenAiRequest::input));
}

// One vector of the answer. Both members are required, so an item without an index makes the whole
// answer a parse error instead of being placed by its position.
struct EmbeddingDatum {
  std::vector<double> embedding;
  std::uint64_t index = 0;
};
constexpr auto json_schema(json::tag_t<EmbeddingDatum>) {
  return json::record<EmbeddingDatum>("EmbeddingDatum",
                                      json::required("embedding", &EmbeddingDatum::embedding),
                                      json::required("index", &EmbeddingDatum::index));
}

struct EmbeddingResponse {
  std::vector<EmbeddingDatum> data;
};
constexpr auto json_schema(json::tag_t<EmbeddingResponse>) {
  return json::record<EmbeddingResponse>("EmbeddingResponse",
                                         json::required("data", &EmbeddingResponse::data));
}

struct GeminiPart {
  std::string text;
};
constexpr auto json_schema(json::tag_t<GeminiPart>) {
  return json::record<GeminiPart>("Part", json::required("text", &GeminiPart::text));
}

struct GeminiContent {
  std::vector<GeminiPart> parts;
};
constexpr auto json_schema(json::tag_t<GeminiContent>) {
  return json::record<GeminiContent>("Content", json::required("parts", &GeminiContent::parts));
}

// One text of a batch. The model is named again in each of these, although the URL carries it too.
struct GeminiEmbedRequest {
  std::string model;
  GeminiContent content;
};
constexpr auto json_schema(json::tag_t<GeminiEmbedRequest>) {
  return json::record<GeminiEmbedRequest>(
      "EmbedContentRequest", json::required("model", &GeminiEmbedRequest::model),
      json::required("content", &GeminiEmbedRequest::content));
}

struct GeminiBatchRequest {
  std::vector<GeminiEmbedRequest> requests;
};
constexpr auto json_schema(json::tag_t<GeminiBatchRequest>) {
  return json::record<GeminiBatchRequest>(
      "BatchRequest", json::required("requests", &GeminiBatchRequest::requests));
}

struct GeminiEmbedding {
  std::vector<double> values;
};
constexpr auto json_schema(json::tag_t<GeminiEmbedding>) {
  return json::record<GeminiEmbedding>("Embedding",
                                       json::required("values", &GeminiEmbedding::values));
}

// The items carry no index, so their position is the only link between a vector and its text.
struct GeminiBatchResponse {
  std::vector<GeminiEmbedding> embeddings;
};
constexpr auto json_schema(json::tag_t<GeminiBatchResponse>) {
  return json::record<GeminiBatchResponse>(
      "BatchResponse", json::required("embeddings", &GeminiBatchResponse::embeddings));
}

// ---- shared steps

Result<std::shared_ptr<http::HttpClient>> make_http_client(asio::any_io_executor executor,
                                                           std::uint64_t timeout_secs) {
  // Capped far beyond any real wait, so that the milliseconds cannot overflow.
  constexpr std::uint64_t kLongestSecs = 1'000'000'000;
  // A setting of 120 gives 120000 ms; the largest possible after the cap is 10^12 ms, which fits a
  // 64-bit count. Zero is passed on as zero.
  const auto timeout = std::chrono::milliseconds(
      std::chrono::seconds(std::min(timeout_secs, kLongestSecs)));
  http::HttpClientOptions options;
  options.connect_timeout = timeout;
  options.read_timeout = timeout;
  auto client = http::HttpClient::create(std::move(executor), std::move(options));
  if (!client) {
    return std::unexpected(
        CoreError::other(fmt::format("failed to build HTTP client: {}", client.error().display())));
  }
  return std::move(*client);
}

// Sends the POST; the response when its status is 2xx. Otherwise RequestError
// (nothing came back) or HttpError with the body's text.
asio::awaitable<Result<http::HttpResponse>> request_embeddings(
    std::shared_ptr<http::HttpClient> client, std::string url, http::HeaderList headers,
    std::string body) {
  auto response = co_await client->post(std::move(url), std::move(headers), std::move(body));
  if (!response) {
    co_return std::unexpected(CoreError::request_error(
        std::make_shared<const http::HttpFailure>(std::move(response.error()))));
  }
  const std::uint16_t status = response->status();
  // The body is still unread here, which leaves the caller to set its own size limit. Redirects
  // such as 302 fall through to the error below.
  if (status >= 200 && status <= 299) co_return std::move(*response);
  // One byte past the limit shows where the character at the limit begins.
  auto text = co_await response->read_up_to(llm::kErrorBodyLimit + 1);
  // Take a three-byte character that starts at offset 65535 with a limit of 65536: the extra byte
  // read is seen to be a continuation byte, so the cut moves back to 65535 and no broken character
  // is left at the end.
  if (text && text->bytes.size() > llm::kErrorBodyLimit)
    text->bytes.resize(text::floor_char_boundary(text->bytes, llm::kErrorBodyLimit));
  // If reading the body fails, the status is still reported with an empty text, since the decision
  // to retry depends on the status.
  co_return std::unexpected(CoreError::http_error(
      status, text ? llm::decode_body_text(text->bytes, response->header("Content-Type")) : ""));
}

// POSTs `body` and reads the whole answer as `Response`; `what` names the
// answer in the parse error ("invalid {what}: {}").
template <typename Response>
asio::awaitable<Result<Response>> post_for(std::shared_ptr<http::HttpClient> client,
                                           std::string url, http::HeaderList headers,
                                           std::string body, std::string_view what) {
  // The view in what is kept across the suspensions below, so callers must pass text that outlives
  // the coroutine; both pass string literals.
  auto response = co_await request_embeddings(std::move(client), std::move(url),
                                              std::move(headers), std::move(body));
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto bytes = co_await response->read_up_to(kMaxEmbeddingsResponseBytes);
  // A body that breaks off becomes a parse error, not a request error, so it is not among the
  // failures that embed_in_batches retries.
  if (!bytes) {
    co_return std::unexpected(
        CoreError::parse_error(fmt::format("invalid {}: {}", what, bytes.error().display())));
  }
  // Tested before parsing, because a cut answer would otherwise fail with a syntax error that
  // hides the real cause.
  if (bytes->cut) {
    co_return std::unexpected(CoreError::parse_error(fmt::format(
        "invalid {}: the answer is longer than {} bytes", what, kMaxEmbeddingsResponseBytes)));
  }
  auto parsed = json::read<Response>(bytes->bytes);
  if (!parsed) {
    co_return std::unexpected(
        CoreError::parse_error(fmt::format("invalid {}: {}", what, parsed.error().display())));
  }
  co_return std::move(*parsed);
}

Embedding to_floats(const std::vector<double>& values) {
  return Embedding(values.begin(), values.end());
}

// The result is dereferenced unchecked, so pass only records made of strings, directly or nested,
// as both request types are.
std::string compact_json(const auto& record) {
  // Declared records of strings cannot fail to write: bad UTF-8 becomes U+FFFD.
  return *json::write(record);
}

}  // namespace

// ---- OpenAI-compatible

OpenAiEmbedder::OpenAiEmbedder(EmbedderSettings settings, std::shared_ptr<http::HttpClient> client)
    : settings_(std::move(settings)), client_(std::move(client)) {}

// The time-out is read from settings first, and settings is moved from only once the HTTP client
// exists.
Result<std::shared_ptr<OpenAiEmbedder>> OpenAiEmbedder::create(asio::any_io_executor executor,
                                                               EmbedderSettings settings) {
  auto client = make_http_client(std::move(executor), settings.timeout_secs);
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_shared<OpenAiEmbedder>(std::move(settings), std::move(*client));
}

asio::awaitable<Result<std::vector<Embedding>>> OpenAiEmbedder::embed(
    std::vector<std::string> texts) {
  if (texts.empty()) co_return std::vector<Embedding>();
  // Stripping the slashes keeps a base ending in v1/ from giving v1//embeddings.
  std::string url = fmt::format("{}/embeddings", llm::without_trailing_slashes(settings_.api_base));
  http::HeaderList headers{{"Content-Type", "application/json"}};
  if (!settings_.api_key.empty())
    headers.emplace_back("authorization", fmt::format("Bearer {}", settings_.api_key));
  std::string body = compact_json(OpenAiRequest{settings_.model, std::move(texts)});

  auto answer = co_await post_for<EmbeddingResponse>(client_, std::move(url), std::move(headers),
                                                     std::move(body), "embeddings response");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Items may arrive in a different order from the texts: indexes 2, 0, 1 are put back to 0, 1, 2.
  // The index serves only for this order, and items that share one stay as received.
  std::stable_sort(answer->data.begin(), answer->data.end(),
                   [](const EmbeddingDatum& a, const EmbeddingDatum& b) { return a.index < b.index; });
  std::vector<Embedding> vectors;
  vectors.reserve(answer->data.size());
  for (const EmbeddingDatum& datum : answer->data) vectors.push_back(to_floats(datum.embedding));
  co_return vectors;
}

// ---- Gemini

GeminiEmbedder::GeminiEmbedder(EmbedderSettings settings, std::shared_ptr<http::HttpClient> client)
    : settings_(std::move(settings)), client_(std::move(client)) {}

Result<std::shared_ptr<GeminiEmbedder>> GeminiEmbedder::create(asio::any_io_executor executor,
                                                               EmbedderSettings settings) {
  auto client = make_http_client(std::move(executor), settings.timeout_secs);
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_shared<GeminiEmbedder>(std::move(settings), std::move(*client));
}

asio::awaitable<Result<std::vector<Embedding>>> GeminiEmbedder::embed(
    std::vector<std::string> texts) {
  if (texts.empty()) co_return std::vector<Embedding>();
  // The name abc becomes models/abc, while models/abc stays as it is and gets no second prefix.
  const std::string model_path = settings_.model.starts_with("models/")
                                     ? settings_.model
                                     : fmt::format("models/{}", settings_.model);
  std::string url = fmt::format("{}/{}:batchEmbedContents",
                                llm::without_trailing_slashes(settings_.api_base), model_path);
  http::HeaderList headers{{"x-goog-api-key", settings_.api_key},
                           {"Content-Type", "application/json"}};
  GeminiBatchRequest request;
  request.requests.reserve(texts.size());
  for (std::string& text : texts) {
    // The braces build a content with exactly one part, so each text is a request of its own
    // instead of being joined with others.
    request.requests.push_back(GeminiEmbedRequest{model_path, {{GeminiPart{std::move(text)}}}});
  }

  auto answer = co_await post_for<GeminiBatchResponse>(client_, std::move(url), std::move(headers),
                                                       compact_json(request),
                                                       "Gemini embeddings response");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  std::vector<Embedding> vectors;
  vectors.reserve(answer->embeddings.size());
  // There is no sorting as in OpenAiEmbedder::embed: the vectors are taken in the order received.
  for (const GeminiEmbedding& embedding : answer->embeddings)
    vectors.push_back(to_floats(embedding.values));
  co_return vectors;
}

}  // namespace tarnwick::memory
