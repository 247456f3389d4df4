/*
 * Turns one server's configuration into a live session and carries its tool requests.
 * connect_mcp_server picks HTTP or a child process, builds that transport and gives it to
 * handshake, which wraps it in a JSON-RPC connection and settles the protocol version. An
 * McpSession is built only from a finished handshake, so no caller holds one that is still
 * negotiating. Its methods then send a request over the connection, decode the answer and check
 * the decoded value before returning it. Refusals of the configuration come back as ConfigError
 * before a transport exists; connect failures come back as Other, with the server's name.
 */
#include "mcp/session.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "http/http_client.hpp"
#include "http/url_resolve.hpp"
#include "jsonrpc/connection.hpp"
#include "mcp/http_transport.hpp"
#include "mcp/stdio_transport.hpp"

namespace asio = boost::asio;

namespace tarnwick::mcp {
namespace {

// The scheme as libcurl's own parser reads it, so that the check holds for the
// request that follows; none for a text libcurl would not request.
std::optional<std::string> url_scheme(std::string_view url) {
  auto authority = http::url_authority(url);
  if (!authority) return std::nullopt;
  return std::move(authority->scheme);
}

// The tool time-out when the configuration gives none; an HTTP exchange may
// be silent this long (the callers' own time-outs bound every wait).
constexpr std::uint64_t kDefaultToolTimeoutSecs = 600;

// Letters, digits and the marks HTTP allows in a token. Plain ranges keep the test independent of
// the locale, and the unsigned parameter lets a byte of 128 or more fall through to the default
// and be refused.
bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// An empty name is refused, as is one holding a space or colon, which would break the "name:
// value" line: "X-Key" passes, "X Key" and "X-Key:" do not.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Carriage return and line feed are refused, so a value cannot begin another header line. Tab, an
// empty value and bytes from 128 up pass.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // The loop variable is unsigned for this comparison: as a signed char, a UTF-8 byte such as
    // 0xC3 would be negative and count as a control character.
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

// Folds only ASCII letters, which is enough for header names: a valid one has no other letters.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Headers the protocol itself sets; a configured one of these names would
// break the exchange.
bool is_protocol_header(std::string_view name) {
  // HTTP header names ignore case, so a configured "accept" must be caught as well as "Accept".
  for (std::string_view own : {"Content-Type", "Accept", "Mcp-Session-Id", "MCP-Protocol-Version"}) {
    if (equal_ignoring_case(name, own)) return true;
  }
  return false;
}

// The configured headers, checked one after another in the map's order and
// merged by name regardless of letter case (a later entry's value replaces
// an earlier one's).
Result<http::HeaderList> convert_headers(const std::string& server,
                                         const std::map<std::string, std::string>& headers) {
  http::HeaderList converted;
  for (const auto& [name, value] : headers) {
    // Validation covers each entry, protocol headers included: a malformed value for "Accept"
    // fails the connect although that header would be dropped at the end.
    if (!valid_header_name(name)) {
      return std::unexpected(CoreError::config_error(fmt::format(
          "MCP server '{}' has an invalid header name '{}': invalid HTTP header name", server,
          name)));
    }
    if (!valid_header_value(value)) {
      return std::unexpected(CoreError::config_error(fmt::format(
          "MCP server '{}' has an invalid value for header '{}': failed to parse header value",
          server, name)));
    }
    bool replaced = false;
    // The map tells "X-Key" and "x-key" apart, but HTTP does not. With the default ordering
    // "X-Key" comes first, then "x-key" takes over its slot with its own spelling and value, so
    // one header is sent.
    for (auto& entry : converted) {
      if (equal_ignoring_case(entry.first, name)) {
        entry = {name, value};
        replaced = true;
      }
    }
    if (!replaced) converted.emplace_back(name, value);
  }
  // Protocol headers are dropped silently rather than refused, so a configuration that lists one
  // still connects.
  std::erase_if(converted, [](const auto& entry) { return is_protocol_header(entry.first); });
  return converted;
}

std::string_view trim_controls(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  return url;
}

// The protocol requires the capabilities field even when there is nothing to offer, hence the
// explicit empty object.
Json initialize_params() {
  return Json{{"protocolVersion", kProtocolVersion},
              {"capabilities", Json::object()},
              {"clientInfo", Json{{"name", kClientName}, {"version", kClientVersion}}}};
}

// What a successful handshake passes on to the McpSession constructor. The connection owns the
// transport, so moving it moves the whole link.
struct Handshake {
  std::unique_ptr<jsonrpc::Connection> connection;
  std::string protocol_version;
};

// "initialize", its answer checked, then "notifications/initialized". The
// reason as text when it fails (the connection, and its transport, are gone).
asio::awaitable<std::expected<Handshake, std::string>> handshake(
    asio::any_io_executor executor, std::unique_ptr<jsonrpc::Transport> transport,
    HttpTransport* http) {
  jsonrpc::Connection::Options options;
  options.max_message_bytes = kMaxMessageBytes;
  // The notification MCP uses to withdraw a request in flight; the JSON-RPC layer is not tied to
  // MCP and has to be told the name.
  options.cancel_method = "notifications/cancelled";
  auto connection =
      std::make_unique<jsonrpc::Connection>(executor, std::move(transport), std::move(options));
  connection->start();
  // A failed call and an answer that does not decode both arrive as the error of `answer`, so one
  // test covers them.
  auto answer = jsonrpc::decode<InitializeResult>(
      co_await connection->call("initialize", jsonrpc::RawJson::from_value(initialize_params())));
  if (!answer) co_return std::unexpected(answer.error().display());
  // A server may answer with another version than the one offered. It is accepted if supported,
  // and the session then goes by the server's choice.
  if (!is_supported_protocol_version(answer->protocol_version)) {
    co_return std::unexpected(fmt::format(
        "the server answered with protocol version `{}`, which this client does not speak",
        answer->protocol_version));
  }
  // MCP over HTTP names the agreed version on the requests after "initialize", so the transport
  // must learn it before the notification below is sent. `http` points into the transport the
  // connection now owns, and is null for a child process.
  if (http != nullptr) http->set_protocol_version(answer->protocol_version);
  // A notification has no answer to wait for; false here means the connection has already closed.
  if (!connection->notify("notifications/initialized")) {
    co_return std::unexpected(fmt::format("connection closed: {}",
                                          connection->close_reason().value_or("")));
  }
  co_return Handshake{std::move(connection), std::move(answer->protocol_version)};
}

}  // namespace

// Private, reached through the friend connect_mcp_server: the connection passed in has already
// completed its handshake.
McpSession::McpSession(std::unique_ptr<jsonrpc::Connection> connection,
                       std::string protocol_version, std::optional<pid_t> server_pid)
    : connection_(std::move(connection)),
      protocol_version_(std::move(protocol_version)),
      server_pid_(server_pid) {}

// Defined here because the header only declares Connection, and destroying the unique_ptr needs
// the complete type.
McpSession::~McpSession() = default;

bool McpSession::is_closed() const { return connection_->is_closed(); }

// The coroutine reads connection_ through `this`, so the session must stay alive until the wait
// completes.
asio::awaitable<void> McpSession::wait_closed() const { co_await connection_->wait_closed(); }

std::optional<std::string> McpSession::close_reason() const {
  auto reason = connection_->close_reason();
  if (!reason) return std::nullopt;
  return fmt::format("connection closed: {}", *reason);
}

// The first page is asked for with no params at all. A given cursor goes back exactly as received,
// since its content means something only to the server.
asio::awaitable<Result<ToolPage>> McpSession::list_tools(std::optional<std::string> cursor) {
  std::optional<jsonrpc::RawJson> params;
  if (cursor) params = jsonrpc::RawJson::from_value(Json{{"cursor", *cursor}});
  auto page = jsonrpc::decode<ToolPage>(co_await connection_->call("tools/list", std::move(params)));
  if (!page) co_return std::unexpected(CoreError::other(page.error().display()));
  // Decoding covers the JSON's form; this further check can still find a fault in the decoded
  // page, and its prefix tells the two failures apart.
  if (auto fault = check_tool_page(*page)) {
    co_return std::unexpected(CoreError::other("invalid result: " + *fault));
  }
  co_return std::move(*page);
}

asio::awaitable<Result<ToolCallResult>> McpSession::call_tool(std::string name,
                                                             std::optional<Json> arguments) {
  Json params{{"name", std::move(name)}};
  // Without arguments the key is left out, not sent as null.
  if (arguments) params["arguments"] = std::move(*arguments);
  auto result = jsonrpc::decode<ToolCallResult>(
      co_await connection_->call("tools/call", jsonrpc::RawJson::from_value(params)));
  if (!result) co_return std::unexpected(CoreError::other(result.error().display()));
  if (auto fault = check_tool_result(*result)) {
    co_return std::unexpected(CoreError::other("invalid result: " + *fault));
  }
  co_return std::move(*result);
}

// The parameters are taken by value because a coroutine outlives the full expression that called
// it: references to temporaries would dangle after the first suspension.
asio::awaitable<Result<std::shared_ptr<McpSession>>> connect_mcp_server(std::string name,
                                                                        McpServerConfig config,
                                                                        McpContext context) {
  if (config.url) {
    const std::string& url = *config.url;
    // The scheme as a URL parser reads it, not the text's first letters: a URL
    // parser drops leading and trailing controls and spaces first, so " http:"
    // is plain http too. (The HTTP client itself refuses such a URL, below.)
    const auto scheme = url_scheme(url);
    if (!config.headers.empty() && url_scheme(trim_controls(url)) == "http") {
      co_return std::unexpected(CoreError::config_error(fmt::format(
          "MCP server '{}' url '{}' uses http:// but has headers configured; credentials must "
          "not be sent over an unencrypted connection. Use https:// or drop the headers for "
          "keyless local servers",
          name, url)));
    }
    // Comes before the URL checks below: with a bad header and a bad URL, the header is what gets
    // reported.
    auto headers = convert_headers(name, config.headers);
    if (!headers) co_return std::unexpected(std::move(headers.error()));
    auto failed = [&name](std::string reason) {
      return std::unexpected(
          CoreError::other(fmt::format("MCP HTTP connect to '{}' failed: {}", name, reason)));
    };
    if (!scheme) co_return failed(fmt::format("`{}` is not a valid URL", url));
    if (*scheme != "http" && *scheme != "https") {
      co_return failed(fmt::format("the URL scheme `{}` is not http or https", *scheme));
    }
    http::HttpClientOptions options;
    options.read_timeout =
        std::chrono::seconds(config.tool_timeout_secs.value_or(kDefaultToolTimeoutSecs));
    options.extra_ca_file = context.extra_ca_file;
    auto client = http::HttpClient::create(context.executor, std::move(options));
    if (!client) co_return failed(client.error().display());
    auto transport = std::make_unique<HttpTransport>(context.executor, std::move(*client), url,
                                                     std::move(*headers), kMaxMessageBytes);
    // Taken before the move, which leaves `transport` empty; the object itself stays where it is,
    // now owned by the connection.
    HttpTransport* http = transport.get();
    auto session = co_await handshake(context.executor, std::move(transport), http);
    if (!session) co_return failed(std::move(session.error()));
    // The constructor is private, so std::make_shared cannot call it.
    co_return std::shared_ptr<McpSession>(new McpSession(
        std::move(session->connection), std::move(session->protocol_version), std::nullopt));
  }

  if (!config.command) {
    co_return std::unexpected(CoreError::config_error(fmt::format(
        "MCP server '{}' must have either 'command' (stdio) or 'url' (HTTP)", name)));
  }
  StdioCommand command{*config.command, config.args, {}};
  for (const auto& entry : config.env) command.env.emplace_back(entry);
  auto transport =
      StdioTransport::start(context.executor, std::move(command), kMaxMessageBytes, context.clock);
  if (!transport) {
    // The source holds the underlying cause, which reads better after the "MCP spawn" prefix; an
    // error without one is shown whole.
    const ErrorSource* source = transport.error().source();
    co_return std::unexpected(CoreError::other(
        fmt::format("MCP spawn '{}' failed: {}", name,
                    source != nullptr ? source->display() : transport.error().display())));
  }
  // The process id and the tail must be fetched before the transport moves into the handshake. The
  // tail is shared, so it can still be read after a failed handshake has destroyed the transport.
  const pid_t pid = (*transport)->pid();
  const std::shared_ptr<const StderrTail> stderr_tail = (*transport)->stderr_tail();
  auto session = co_await handshake(context.executor, std::move(*transport), nullptr);
  if (!session) {
    std::string text = fmt::format("MCP stdio connect to '{}' failed: {}", name, session.error());
    // A silent server adds nothing. When the child's output ended, the transport has already
    // waited briefly for the tail to fill.
    if (std::string tail = stderr_tail->text(); !tail.empty()) {
      text += fmt::format("\nThe server's standard error ended with:\n{}", tail);
    }
    co_return std::unexpected(CoreError::other(std::move(text)));
  }
  co_return std::shared_ptr<McpSession>(new McpSession(
      std::move(session->connection), std::move(session->protocol_version), pid));
}

}  // namespace tarnwick::mcp
