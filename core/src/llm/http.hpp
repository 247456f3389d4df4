// Sending a model request and classifying a failed one, alike for every
// provider client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/core_error.hpp"
#include "http/http_client.hpp"

namespace tarnwick::llm {

namespace asio = boost::asio;

// How much of an error body is kept: providers' error documents take a few
// hundred bytes, and the context-overflow phrases and the resend rule look
// for words near their start. A broken or hostile server may send gigabytes.
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;

// The model clients read a streamed reply with http::SseReader's `next_data`
// (one payload per "data:" line), holding at most this much of a line whose
// "\n" has not come.
inline constexpr std::size_t MAX_SSE_LINE_BYTES = 1048576;

// POSTs `json_body` (compact JSON text, already serialised by the caller) to
// `url` with "Content-Type: application/json" followed by `headers` in their
// order. Completes with the response when its status is 2xx (head read, body
// not yet read). Otherwise:
// - the request could not be sent or the connection failed before a status
//   (including an unsafe header): RequestError wrapping the http::HttpFailure;
// - any other status: the body's first kErrorBodyLimit bytes (cut back to a
//   character boundary when there are more) are read as text in the charset
//   its Content-Type names (UTF-8 when none; "<failed to read error body>"
//   when they cannot be read), then ContextOverflow with that text when
//   is_context_overflow holds, else HttpError with the status and the text.
//   The rest of the body is never received: the connection is closed.
// `client` is shared by every call of a provider.
asio::awaitable<Result<http::HttpResponse>> post_json(std::shared_ptr<http::HttpClient> client,
                                                      std::string url, http::HeaderList headers,
                                                      std::string json_body);

// Whether an error response says the prompt does not fit the model's context
// window: always for 413; for 400 when the fully lower-cased body contains one
// of the known phrases; never for any other status.
bool is_context_overflow(std::uint16_t status, std::string_view body);

// The error a non-2xx response becomes, given its body text.
CoreError error_for_response(std::uint16_t status, std::string body);

// The body bytes as UTF-8 text, decoded in the charset named by the
// Content-Type value (UTF-8 when it names none or one unknown here);
// undecodable bytes become U+FFFD.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace tarnwick::llm
