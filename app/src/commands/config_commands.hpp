// The configuration commands: config.toml as raw text and as the parsed
// model, and the provider catalogue.
//
// The structured commands read the file afresh, change the model and write
// the whole file back (config_file.hpp), so comments and unknown keys are
// dropped by any successful save. None of them restarts the agent; the page
// follows a save with restart_agent. A stored API key reaches the page only
// through read_config, which hands back the user's own file.
//
// All but restart_agent are synchronous: short local file work on the
// dispatcher's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "config/provider_config.hpp"
#include "json/json.hpp"

namespace tarnwick {

// The page names a provider's kind as config.toml does.
constexpr auto json_schema(json::tag_t<ProviderKind>) {
  return json::enumeration<ProviderKind>("ProviderKind",
                                         {{ProviderKind::OpenAi, "openai"},
                                          {ProviderKind::Anthropic, "anthropic"},
                                          {ProviderKind::Gemini, "gemini"},
                                          {ProviderKind::OpenAiCompatible, "openai_compatible"}});
}

namespace commands {

// The argument `settings` of save_general_settings; every key required.
struct GeneralSettingsInput {
  std::string default_provider;
  std::uint64_t max_iterations = 0;
  bool allow_shell = false;
  std::vector<std::string> default_skills;
};
constexpr auto json_schema(json::tag_t<GeneralSettingsInput>) {
  using G = GeneralSettingsInput;
  return json::record<G>("GeneralSettingsInput",
                         json::required("default_provider", &G::default_provider),
                         json::required("max_iterations", &G::max_iterations),
                         json::required("allow_shell", &G::allow_shell),
                         json::required("default_skills", &G::default_skills));
}

// The argument `input` of save_provider. It cannot carry `thinking`: the
// stored setting is kept.
struct ProviderInput {
  std::optional<ProviderKind> kind;
  std::string api_base;
  std::string default_model;
  std::vector<std::string> models;
  std::optional<std::string> env_var;
  std::optional<std::string> api_key;
  bool clear_api_key = false;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint64_t> context_window;
};
constexpr auto json_schema(json::tag_t<ProviderInput>) {
  using P = ProviderInput;
  return json::record<P>(
      "ProviderInput", json::optional("kind", &P::kind), json::required("api_base", &P::api_base),
      json::required("default_model", &P::default_model), json::required("models", &P::models),
      json::optional("env_var", &P::env_var), json::optional("api_key", &P::api_key),
      json::required("clear_api_key", &P::clear_api_key),
      json::optional("timeout_secs", &P::timeout_secs),
      json::optional("max_tokens", &P::max_tokens),
      json::optional("context_window", &P::context_window));
}

// The path of config.toml as text. Never fails.
Answer get_config_path(Context context, const Json& args);
// The file's text unchanged, or its read error.
Answer read_config(Context context, const Json& args);
// `content` written as received, unparsed (text that is not TOML included).
Answer save_config(Context context, const Json& args);
// StructuredConfig: general settings and every provider by name, without
// API keys (only whether one is available) and without `thinking`.
Answer read_config_structured(Context context, const Json& args);
// `settings` replaces the four general settings; the default provider must
// be configured ("'{}' is not a configured provider").
Answer save_general_settings(Context context, const Json& args);
// Creates or replaces the provider `name` (trimmed) from `input`, keeping
// the stored key unless a new one is given or it is cleared, the stored kind
// unless one is given, and always the stored `thinking`.
Answer save_provider(Context context, const Json& args);
// Removes the provider `name`; never the default one. A name that is not
// configured is no fault (the file is rewritten all the same).
Answer delete_provider(Context context, const Json& args);
// The six presets of the catalogue. Reads no file.
Answer list_known_providers(Context context, const Json& args);
// Rebuilds the embedded agent from config.toml; on failure the running one
// keeps serving. When none is running (its start failed), starts it as the
// start-up task would.
boost::asio::awaitable<Answer> restart_agent(Context context, Json args);

// The id of the agent in this process, the one config.toml configures.
inline constexpr std::string_view kEmbeddedId = "embedded";

// restart_agent's body, which delete_skill shares: null, the failed start's
// or rebuild's text, or "connection 'embedded' not found or offline" when no
// agent runs and the context has no launcher.
boost::asio::awaitable<Answer> reconnect_embedded(Context context);

}  // namespace commands
}  // namespace tarnwick
