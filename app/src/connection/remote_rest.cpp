/*
 * Asks the agent server for its records with GET requests and turns each JSON answer into a typed
 * value. A listing method passes its path to `get`, which awaits the HTTP answer and hands the
 * body to `read_rest_record`; that checks the nesting depth first and then decodes by the
 * `json_schema` of the wanted type. The models answer takes a longer way, through a raw JSON value
 * and one decode per provider. Failures travel up as `std::unexpected` values, and the methods
 * share just the base URL, the token and the HTTP client.
 */
#include "connection/remote_rest.hpp"

#include <fmt/format.h>

#include "connection/remote_frames.hpp"
#include "http/rest.hpp"
#include "json/json.hpp"

namespace tarnwick {

// The records' forms; unknown keys are skipped by every record.
constexpr auto json_schema(json::tag_t<RestConfig>) {
  return json::record<RestConfig>("RestConfig", json::required("work_dir", &RestConfig::work_dir));
}
constexpr auto json_schema(json::tag_t<RestMcpStatus>) {
  using S = RestMcpStatus;
  return json::record<S>("RestMcpStatus", json::required("name", &S::name), json::required("transport", &S::transport),
                         json::required("connected", &S::connected), json::required("tool_count", &S::tool_count),
                         json::optional("error", &S::error));
}
constexpr auto json_schema(json::tag_t<RestFunctionDefinition>) {
  using F = RestFunctionDefinition;
  return json::record<F>("RestFunctionDefinition", json::required("name", &F::name),
                         json::required("description", &F::description));
}
// Tools arrive wrapped, as in {"function":{"name":...,"description":...}}; `list_tools` takes the
// wrapper off.
constexpr auto json_schema(json::tag_t<RestTool>) {
  return json::record<RestTool>("RestTool", json::required("function", &RestTool::function));
}

namespace {

constexpr std::string_view kConfigPath = "/api/config";
constexpr std::string_view kSkillsPath = "/api/skills";
constexpr std::string_view kMcpPath = "/api/mcp-servers";
constexpr std::string_view kToolsPath = "/api/tools";
constexpr std::string_view kModelsPath = "/api/models";
constexpr std::string_view kSessionsPath = "/api/sessions";

// The providers' object is read as a value first, then each entry strictly.
struct RestModelsInfo {
  std::string default_provider;
  // Left as raw JSON so that the entries can be decoded one at a time and a failure can name its
  // provider.
  nlohmann::ordered_json providers;
};
struct RestProviderModels {
  std::string default_model;
  std::vector<std::string> models;
};

constexpr auto json_schema(json::tag_t<RestModelsInfo>) {
  return json::record<RestModelsInfo>("ModelsInfo", json::required("default_provider", &RestModelsInfo::default_provider),
                                      json::required("providers", &RestModelsInfo::providers));
}
constexpr auto json_schema(json::tag_t<RestProviderModels>) {
  return json::record<RestProviderModels>("ProviderModels",
                                          json::required("default_model", &RestProviderModels::default_model),
                                          json::required("models", &RestProviderModels::models));
}

}  // namespace

// Works on bytes, not characters: "é" in UTF-8 is C3 A9 and becomes "%C3%A9". An empty segment
// stays empty.
std::string encode_path_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  // The bytes must be unsigned: where char is signed, a byte above 0x7F would be negative and `c
  // >> 4` would index in front of `kHex`.
  for (unsigned char c : segment) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then the low one: "/" is 0x2F, so it gives "2" and "F", after the "%"
      // "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // "." and ".." would be read as dot segments and climb out of the path.
  if (out == "." || out == "..") {
    std::string dots;
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

template <class T>
Result<T> read_rest_record(std::string_view path, std::string_view body) {
  // Runs on the raw text before the reader descends into it, so 127 nested arrays go on to the
  // decoder and 128 are turned down here.
  if (!json_nesting_within(body, kRemoteJsonMaxDepth))
    return std::unexpected(http::rest_invalid_response(path, "recursion limit exceeded"));
  auto value = json::read<T>(body);
  if (!value) return std::unexpected(http::rest_invalid_response(path, value.error().display()));
  return std::move(*value);
}

// A provider named twice keeps its last entry: the answer is first read as a
// value whose providers' object (depth 2, in the object and the array form
// alike) keeps the last entry of a name, then as the record, strictly.
template <>
Result<ModelsInfo> read_rest_record<ModelsInfo>(std::string_view path, std::string_view body) {
  if (!json_nesting_within(body, kRemoteJsonMaxDepth))
    return std::unexpected(http::rest_invalid_response(path, "recursion limit exceeded"));
  json::Reader reader(body);
  nlohmann::ordered_json value;
  // {2, 2} relaxes the providers' object alone. {"providers":{"a":X,"a":Y}} keeps Y, while a
  // second "providers" at depth 1 or a second "models" inside an entry at depth 3 still fails.
  if (!read_value_keeping_last(reader, value, {2, 2}) || !reader.finish())
    return std::unexpected(http::rest_invalid_response(path, reader.take_failure().display()));
  // Written out again so that the general template can decode it; `RestModelsInfo` is a different
  // type from `ModelsInfo`, so this does not call itself.
  auto raw = read_rest_record<RestModelsInfo>(path, json::write(value));
  if (!raw) return std::unexpected(std::move(raw.error()));
  // The schema takes `providers` as a plain JSON value, so an array can get this far; its
  // `items()` would pass off the indices "0", "1" as provider names.
  if (!raw->providers.is_object()) {
    return std::unexpected(http::rest_invalid_response(
        path, "invalid type: `providers` must be a map of provider names to their models"));
  }
  ModelsInfo info{std::move(raw->default_provider), {}};
  for (const auto& [name, entry] : raw->providers.items()) {
    // Decoding each entry by itself applies the strict record rules to it and lets the error text
    // carry the provider's name.
    auto models = json::read<RestProviderModels>(json::write(entry));
    if (!models) {
      return std::unexpected(
          http::rest_invalid_response(path, fmt::format("provider `{}`: {}", name, models.error().display())));
    }
    info.providers.insert_or_assign(name, ProviderModels{std::move(models->default_model), std::move(models->models)});
  }
  return info;
}

// The template's body is in this source file, so other sources can link only against the types
// instantiated here; reading a further record type from elsewhere needs another line.
template Result<RestConfig> read_rest_record<RestConfig>(std::string_view, std::string_view);
template Result<std::vector<std::string>> read_rest_record<std::vector<std::string>>(std::string_view,
                                                                                      std::string_view);
template Result<std::vector<RestMcpStatus>> read_rest_record<std::vector<RestMcpStatus>>(std::string_view,
                                                                                          std::string_view);
template Result<std::vector<RestTool>> read_rest_record<std::vector<RestTool>>(std::string_view, std::string_view);
template Result<Conversation> read_rest_record<Conversation>(std::string_view, std::string_view);
template Result<std::vector<ConversationMeta>> read_rest_record<std::vector<ConversationMeta>>(std::string_view,
                                                                                                std::string_view);

RemoteRest::RemoteRest(std::string base, std::optional<std::string> token, std::shared_ptr<http::HttpClient> client)
    : base_(std::move(base)), token_(std::move(token)), client_(std::move(client)) {}

Result<std::shared_ptr<http::HttpClient>> RemoteRest::make_client(boost::asio::any_io_executor executor,
                                                                  std::chrono::milliseconds total_timeout,
                                                                  std::string extra_ca_file) {
  http::HttpClientOptions options;
  options.total_timeout = total_timeout;
  options.extra_ca_file = std::move(extra_ca_file);
  auto client = http::HttpClient::create(std::move(executor), std::move(options));
  // Callers deal in `CoreError`, so the HTTP client's own error is reduced to its text.
  if (!client) return std::unexpected(CoreError::other(client.error().display()));
  return std::move(*client);
}

// `path` is taken by value because it is needed again after the await, for error texts, when a
// caller's temporary could be gone. The coroutine reads the members through `this`, so the object
// must outlive the call.
template <class T>
boost::asio::awaitable<Result<T>> RemoteRest::get(std::string path) const {
  auto body = co_await http::rest_get(client_, base_, path, token_);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return read_rest_record<T>(path, *body);
}

boost::asio::awaitable<Result<std::string>> RemoteRest::work_dir() const {
  auto config = co_await get<RestConfig>(std::string(kConfigPath));
  if (!config) co_return std::unexpected(std::move(config.error()));
  co_return std::move(config->work_dir);
}

boost::asio::awaitable<Result<std::vector<std::string>>> RemoteRest::list_skills() const {
  co_return co_await get<std::vector<std::string>>(std::string(kSkillsPath));
}

boost::asio::awaitable<Result<std::vector<RestMcpStatus>>> RemoteRest::list_mcp_statuses() const {
  co_return co_await get<std::vector<RestMcpStatus>>(std::string(kMcpPath));
}

boost::asio::awaitable<Result<std::vector<RestFunctionDefinition>>> RemoteRest::list_tools() const {
  auto tools = co_await get<std::vector<RestTool>>(std::string(kToolsPath));
  if (!tools) co_return std::unexpected(std::move(tools.error()));
  std::vector<RestFunctionDefinition> out;
  out.reserve(tools->size());
  // The tools are local to this call, so their definitions can be moved out, in the server's
  // order.
  for (auto& tool : *tools) out.push_back(std::move(tool.function));
  co_return out;
}

boost::asio::awaitable<Result<ModelsInfo>> RemoteRest::list_models() const {
  co_return co_await get<ModelsInfo>(std::string(kModelsPath));
}

boost::asio::awaitable<Result<Conversation>> RemoteRest::get_session(std::string session_id) const {
  // The id is encoded before it joins the path: "a/b" asks for "/api/sessions/a%2Fb", still one
  // segment below the sessions path.
  co_return co_await get<Conversation>(fmt::format("{}/{}", kSessionsPath, encode_path_segment(session_id)));
}

boost::asio::awaitable<Result<std::vector<SessionSummary>>> RemoteRest::list_sessions() const {
  auto metas = co_await get<std::vector<ConversationMeta>>(std::string(kSessionsPath));
  if (!metas) co_return std::unexpected(std::move(metas.error()));
  co_return session_summaries_from_metas(std::move(*metas));
}

}  // namespace tarnwick
