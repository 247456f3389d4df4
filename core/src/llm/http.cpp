/*
 * Turns one HTTP exchange into either a response ready for streaming or a classified error.
 * post_json sends the request and hands a 2xx response back with its body unread, so the caller
 * can stream it. For other statuses it reads a bounded prefix, has decode_body_text make UTF-8 of
 * it, and lets error_for_response pick the error kind from the status and that text. Decoding
 * comes before classification because the overflow phrases are searched for in the decoded text.
 */
#include "llm/http.hpp"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <array>

#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace tarnwick::llm {
namespace {

constexpr std::string_view kUnreadableBody = "<failed to read error body>";

// The charset parameter of a Content-Type value, unquoted; empty when absent.
std::string charset_of(std::string_view content_type) {
  // Lower-casing the whole value makes both the parameter name and the charset name
  // case-insensitive: `Text/Plain; Charset="ISO-8859-1"; x=y` gives `iso-8859-1`.
  std::string lower = text::to_ascii_lowercase(content_type);
  std::size_t at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string_view value = std::string_view(lower).substr(at + 8);
  value = value.substr(0, value.find(';'));
  value = text::trim(value);
  // A lone quote is both front and back, so the length check keeps it from being taken for a pair.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

}  // namespace

std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  std::string charset = content_type ? charset_of(*content_type) : std::string();
  if (charset.empty() || charset == "utf-8" || charset == "utf8")
    return text::decode_utf8_lossy(bytes);
  UErrorCode status = U_ZERO_ERROR;
  // Opened just to learn whether ICU knows the charset name, and closed at once; an unknown name
  // falls back to lossy UTF-8.
  UConverter* converter = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status)) return text::decode_utf8_lossy(bytes);
  ucnv_close(converter);
  icu::UnicodeString decoded(bytes.data(), static_cast<int32_t>(bytes.size()), charset.c_str());
  if (decoded.isBogus()) return text::decode_utf8_lossy(bytes);
  std::string out;
  decoded.toUTF8String(out);
  return out;
}

bool is_context_overflow(std::uint16_t status, std::string_view body) {
  if (status == 413) return true;
  if (status != 400) return false;
  // Entries must be lower case, since they are compared with the lower-cased body.
  static constexpr std::array<std::string_view, 7> kPhrases = {
      "context_length_exceeded",
      "maximum context length",
      "reduce the length of the messages",
      "prompt is too long",
      "exceeds the maximum number of tokens",
      "exceeds the available context size",
      "exceeds the context window",
  };
  std::string lower = text::to_lowercase(body);
  for (std::string_view phrase : kPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

CoreError error_for_response(std::uint16_t status, std::string body) {
  if (is_context_overflow(status, body)) return CoreError::context_overflow(std::move(body));
  return CoreError::http_error(status, std::move(body));
}

asio::awaitable<Result<http::HttpResponse>> post_json(std::shared_ptr<http::HttpClient> client,
                                                      std::string url, http::HeaderList headers,
                                                      std::string json_body) {
  http::HeaderList all;
  all.reserve(headers.size() + 1);
  all.emplace_back("Content-Type", "application/json");
  for (auto& header : headers) all.push_back(std::move(header));

  auto response = co_await client->post(std::move(url), std::move(all), std::move(json_body));
  if (!response) {
    co_return std::unexpected(CoreError::request_error(
        std::make_shared<const http::HttpFailure>(std::move(response.error()))));
  }
  std::uint16_t status = response->status();
  if (status >= 200 && status <= 299) co_return std::move(*response);

  // One byte past the limit shows where the character at the limit begins;
  // the response is dropped on return, which closes the connection on the rest.
  auto body = co_await response->read_up_to(kErrorBodyLimit + 1);
  // With the limit at 65536, a three-byte character starting at offset 65535 is cut off whole,
  // leaving 65535 bytes.
  if (body && body->bytes.size() > kErrorBodyLimit)
    body->bytes.resize(text::floor_char_boundary(body->bytes, kErrorBodyLimit));
  // A failed body read does not hide the status: 413 still becomes ContextOverflow, other statuses
  // an HttpError carrying the placeholder text.
  std::string text = body ? decode_body_text(body->bytes, response->header("Content-Type"))
                          : std::string(kUnreadableBody);
  co_return std::unexpected(error_for_response(status, std::move(text)));
}

}  // namespace tarnwick::llm
