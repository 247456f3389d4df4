// From a model name to a ready LlmProvider: which configured provider serves
// the model, the HTTP client for that provider's time-out, the client of the
// provider's kind wrapped in a RetryProvider, and the rebuild a session does
// when it switches provider or model.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "config/app_config.hpp"
#include "config/provider_settings.hpp"
#include "errors/core_error.hpp"
#include "llm/provider.hpp"
#include "http/http_client.hpp"

namespace tarnwick::llm {

// With a model: the first provider, in ascending byte order of the names,
// whose `models` list holds exactly `model` (a `default_model` is not
// searched), validated, resolved for `model`; ConfigError "Model '{}' not
// found in any provider. Check the [providers] section in your config file."
// when none lists it. Without: the configuration's `default_provider`
// (ConfigError when it does not exist), validated, resolved for its
// `default_model`. A failed validation's ConfigError is returned unchanged.
Result<ProviderSettings> resolve_model(const AppConfig& config,
                                       std::optional<std::string_view> model);

// One HTTP client per time-out, shared by every session of an agent runtime
// and by the delegate tool. Entries are added on first use and never removed.
//
// The client for t seconds connects within t seconds and allows t seconds of
// silence between two reads, with no limit on a whole reply (a stream may
// last longer than t). Redirects are never followed.
//
// Thread safety: safe to share; one lock covers lookup and, on a miss, the
// building, so two sessions asking for the same new time-out get one client.
// The clients run on `executor`'s io_context, which must outlive them.
class HttpClientMap {
 public:
  explicit HttpClientMap(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  HttpClientMap(const HttpClientMap&) = delete;
  HttpClientMap& operator=(const HttpClientMap&) = delete;

  // The client for `timeout_secs`, built on first use; Other "failed to
  // build HTTP client: {}" when building fails (the map is then unchanged).
  Result<std::shared_ptr<http::HttpClient>> get(std::uint64_t timeout_secs);

  // The number of distinct clients built so far.
  std::size_t size() const;

 private:
  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<http::HttpClient>> clients_;
};

inline Result<std::shared_ptr<http::HttpClient>> shared_http_client(HttpClientMap& map,
                                                                    std::uint64_t timeout_secs) {
  return map.get(timeout_secs);
}

// A RetryProvider around the client of `settings.kind`. The clients receive
// `api_base`, `api_key`, `model` and `max_tokens` (16000 for anthropic when
// unset) and `client`; anthropic also `thinking_enabled`. Cannot fail.
std::shared_ptr<LlmProvider> build_provider_client(const ProviderSettings& settings,
                                                   std::shared_ptr<http::HttpClient> client);

// Nothing (nullopt) when `next` names the same provider and model as
// `current`, byte for byte, whatever else differs; otherwise a new client for
// `next`, or the error of getting its HTTP client. The caller then keeps
// `next` as its current settings.
Result<std::optional<std::shared_ptr<LlmProvider>>> rebuild_client_if_changed(
    const ProviderSettings& current, const ProviderSettings& next, HttpClientMap& clients);

}  // namespace tarnwick::llm
