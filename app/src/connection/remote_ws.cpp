#include "connection/remote_ws.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <string_view>

#include "json/json.hpp"

namespace tarnwick {
namespace {

constexpr std::string_view kSessionsPath = "/api/sessions";

struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
  std::optional<std::string> get(CURLUPart part) const {
    char* text = nullptr;
    if (curl_url_get(handle, part, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  }
};

bool is_loopback_host(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return host == "localhost" || host.starts_with("127.") || host == "::1";
}

// The access token is a secret: over plain http it would cross the network in
// the clear, so it is only sent there to this machine itself.
std::optional<std::string> refuse_token_in_clear(const std::string& url) {
  CurlUrl parsed;
  if (curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = parsed.get(CURLUPART_SCHEME);
  auto host = parsed.get(CURLUPART_HOST);
  if (scheme == "http" && host && !is_loopback_host(*host)) {
    return "refusing to send the access token over plain http:// to a host that is not loopback; use https://";
  }
  return std::nullopt;
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace

std::expected<std::string, std::string> resolve_rest_url(const std::string& base, const std::string& path) {
  CurlUrl url;
  if (auto code = curl_url_set(url.handle, CURLUPART_URL, base.c_str(), 0); code != CURLUE_OK) {
    return std::unexpected(curl_url_strerror(code));
  }
  // Setting a relative reference on a handle with a URL resolves it.
  if (auto code = curl_url_set(url.handle, CURLUPART_URL, path.c_str(), 0); code != CURLUE_OK) {
    return std::unexpected(curl_url_strerror(code));
  }
  auto resolved = url.get(CURLUPART_URL);
  if (!resolved) return std::unexpected(std::string("URL could not be written"));
  return *resolved;
}

std::string status_with_reason(unsigned status) { return fmt::format("{} {}", status, reason_phrase(status)); }

RemoteWsConnection::RemoteWsConnection(std::string rest_base_url, std::optional<std::string> auth_token,
                                       std::shared_ptr<http::HttpClient> http)
    : rest_base_url_(std::move(rest_base_url)), auth_token_(std::move(auth_token)), http_(std::move(http)) {}

boost::asio::awaitable<Result<std::vector<SessionSummary>>> RemoteWsConnection::list_sessions() const {
  auto fail = [](std::string text) { return std::unexpected(CoreError::other(std::move(text))); };

  auto url = resolve_rest_url(rest_base_url_, std::string(kSessionsPath));
  if (!url) co_return fail(fmt::format("invalid REST URL: {}", url.error()));

  http::HeaderList headers;
  if (auth_token_) {
    if (auto refused = refuse_token_in_clear(*url)) {
      co_return fail(fmt::format("GET {} failed: {}", kSessionsPath, *refused));
    }
    headers.emplace_back("Authorization", fmt::format("Bearer {}", *auth_token_));
  }

  // Send and wait for the head.
  auto response = co_await http_->get(*url, std::move(headers));
  if (!response) co_return fail(fmt::format("GET {} failed: {}", kSessionsPath, response.error().display()));

  // An error status ends the call; its body is not read.
  unsigned status = response->status();
  if (status < 200 || status > 299) {
    co_return fail(fmt::format("GET {} failed: HTTP {}", kSessionsPath, status_with_reason(status)));
  }

  // The whole body, read strictly as an array of headers: no partial list.
  auto body = co_await response->read_all();
  if (!body) co_return fail(fmt::format("GET {}: invalid response: {}", kSessionsPath, body.error().display()));
  auto metas = json::read<std::vector<ConversationMeta>>(*body);
  if (!metas) co_return fail(fmt::format("GET {}: invalid response: {}", kSessionsPath, metas.error().display()));

  co_return session_summaries_from_metas(std::move(*metas));
}

}  // namespace tarnwick
