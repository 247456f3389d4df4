/*
 * Runs URL text through a libcurl URL handle and reads the parsed parts back, so parsing,
 * reference resolution and normalising are all libcurl's. Each call owns one handle, freed on
 * every return path, and the first step that fails ends the call with its message.
 */
#include "http/url_resolve.hpp"

#include <curl/curl.h>

#include <optional>

namespace tarnwick::http {
namespace {

class CurlUrl {
 public:
  CurlUrl() : handle_(curl_url()) {}
  ~CurlUrl() { curl_url_cleanup(handle_); }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  // Setting a relative reference on a handle that holds a URL resolves it.
  std::optional<std::string> set(std::string_view url) {
    if (handle_ == nullptr) return "out of memory";
    // libcurl reads a NUL-terminated string, which a string_view does not promise, hence the copy.
    std::string text(url);
    CURLUcode code = curl_url_set(handle_, CURLUPART_URL, text.c_str(), 0);
    if (code != CURLUE_OK) return curl_url_strerror(code);
    return std::nullopt;
  }
  std::optional<std::string> get(CURLUPart part) const {
    char* text = nullptr;
    if (curl_url_get(handle_, part, &text, 0) != CURLUE_OK) return std::nullopt;
    // The text belongs to libcurl's allocator: it is copied first, then given back with curl_free.
    std::string out(text);
    curl_free(text);
    return out;
  }

 private:
  CURLU* handle_;
};

}  // namespace

std::expected<std::string, std::string> resolve_url_reference(std::string_view base,
                                                              std::string_view reference) {
  CurlUrl url;
  // The order matters: the base fills the empty handle, so the second set has something to resolve
  // against.
  if (auto failed = url.set(base)) return std::unexpected(std::move(*failed));
  if (auto failed = url.set(reference)) return std::unexpected(std::move(*failed));
  auto resolved = url.get(CURLUPART_URL);
  if (!resolved) return std::unexpected(std::string("URL could not be written"));
  return std::move(*resolved);
}

std::expected<UrlAuthority, std::string> url_authority(std::string_view text) {
  CurlUrl url;
  if (auto failed = url.set(text)) return std::unexpected(std::move(*failed));
  auto scheme = url.get(CURLUPART_SCHEME);
  auto host = url.get(CURLUPART_HOST);
  if (!scheme || !host) return std::unexpected(std::string("URL has no scheme or host"));
  return UrlAuthority{std::move(*scheme), std::move(*host)};
}

}  // namespace tarnwick::http
