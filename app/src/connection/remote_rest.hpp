// The REST side of a remote connection: GET requests under "/api/" on the
// agent server's host, each answer read strictly into its record (any key
// order, unknown keys skipped, a known key twice or a missing required one an
// error, the array form of a record accepted, at most 127 levels of nesting)
// and converted into what the embedded connection returns for the same
// listing.
//
// Failures are `Other` with the texts of http::rest_get, and "GET {}: invalid
// response: {}" for a body that does not decode or exceeds the body limit.
// A single bad entry fails the whole call. Nothing is cached or retried.
//
// Thread safety: immutable after construction; calls may run at once and
// share the HTTP client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/models_info.hpp"
#include "connection/session_summary.hpp"
#include "errors/core_error.hpp"
#include "http/http_client.hpp"
#include "session/records.hpp"

namespace tarnwick {

// The records of the server's answers, before conversion.
struct RestConfig {
  std::string work_dir;
};
struct RestMcpStatus {
  std::string name;
  std::string transport;
  bool connected = false;
  std::uint64_t tool_count = 0;
  std::optional<std::string> error;
};
struct RestFunctionDefinition {
  std::string name;
  std::string description;
};
struct RestTool {
  RestFunctionDefinition function;
};

// A session id as one path segment: everything but unreserved characters
// percent-encoded, so "/", "?", "#" and "%" cannot change the request's path
// or query; a UUID is unchanged.
std::string encode_path_segment(std::string_view segment);

// Reads `body`, the answer to `path`, as T under the rules above; fails with
// the invalid-response text.
template <class T>
Result<T> read_rest_record(std::string_view path, std::string_view body);

class RemoteRest {
 public:
  // `base`: the http:// or https:// base URL; `token`: sent as "Bearer {}"
  // with every request when present (never in the clear to another host).
  RemoteRest(std::string base, std::optional<std::string> token, std::shared_ptr<http::HttpClient> client);

  // The client every remote connection is built with: a total time-out of
  // `total_timeout` per request; `extra_ca_file` is a test hook.
  static Result<std::shared_ptr<http::HttpClient>> make_client(boost::asio::any_io_executor executor,
                                                               std::chrono::milliseconds total_timeout,
                                                               std::string extra_ca_file = {});

  boost::asio::awaitable<Result<std::string>> work_dir() const;            // "/api/config"
  boost::asio::awaitable<Result<std::vector<std::string>>> list_skills() const;  // "/api/skills"
  boost::asio::awaitable<Result<std::vector<RestMcpStatus>>> list_mcp_statuses() const;  // "/api/mcp-servers"
  boost::asio::awaitable<Result<std::vector<RestFunctionDefinition>>> list_tools() const;  // "/api/tools"
  // Providers ordered by name, whatever the server's order.
  boost::asio::awaitable<Result<ModelsInfo>> list_models() const;  // "/api/models"
  boost::asio::awaitable<Result<Conversation>> get_session(std::string session_id) const;  // "/api/sessions/{id}"
  // In the server's order.
  boost::asio::awaitable<Result<std::vector<SessionSummary>>> list_sessions() const;  // "/api/sessions"

  const std::string& base() const { return base_; }

 private:
  template <class T>
  boost::asio::awaitable<Result<T>> get(std::string path) const;

  std::string base_;
  std::optional<std::string> token_;
  std::shared_ptr<http::HttpClient> client_;
};

}  // namespace tarnwick
