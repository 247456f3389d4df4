/*
 * Reads and edits the agent's config file for the page, either as raw text or as structured
 * settings and providers. The structured edits load the file afresh, change the parsed config in
 * memory and write the whole of it back through `written`; a check that fails returns before the
 * write and leaves the file as it was. No parsed config is kept between calls. Saving does not
 * touch a running agent: `restart_agent` is what makes the embedded one take up the new file.
 */
#include "commands/config_commands.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "commands/answer_text.hpp"
#include "commands/args.hpp"
#include "commands/config_file.hpp"
#include "commands/embedded_launcher.hpp"
#include "commands/provider_catalogue.hpp"
#include "commands/result.hpp"
#include "connection/connection.hpp"
#include "platform/files.hpp"
#include "state/app_state.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace tarnwick::commands {
namespace {

// Whitespace alone counts as blank, so "  " is treated like an empty field.
bool blank(std::string_view text) { return text::trim(text).empty(); }

// Whether the agent would find a key: the named variable, read afresh, when
// it is valid text and not blank; else a stored key that is not blank.
bool has_api_key(const ProviderConfig& provider) {
  // A named variable that is unset, blank or not UTF-8 does not settle the matter: the stored key
  // below is still considered.
  if (provider.env_var) {
    const char* value = std::getenv(provider.env_var->c_str());
    if (value != nullptr && text::is_valid_utf8(value) && !blank(value)) return true;
  }
  return provider.api_key && !blank(*provider.api_key);
}

// Only the fact that a key exists goes to the page, never the key itself. The page therefore
// cannot send it back on saving, which is why `save_provider` keeps a stored key when none is
// given.
Json structured_provider(const std::string& name, const ProviderConfig& provider) {
  return Json{
      {"name", name},
      {"kind", provider_kind_name(infer_provider_kind(provider.kind, name))},
      {"api_base", provider.api_base},
      {"default_model", provider.default_model},
      {"models", provider.models},
      {"env_var", or_null(provider.env_var)},
      {"has_api_key", has_api_key(provider)},
      {"timeout_secs", or_null(provider.timeout_secs)},
      {"max_tokens", or_null(provider.max_tokens)},
      {"context_window", or_null(provider.context_window)},
  };
}

// The last step of the structured edits: null on success, the write's failure otherwise.
Answer written(const std::filesystem::path& path, const AppConfig& config) {
  if (auto saved = write_config(path, config); !saved) return fail(saved.error());
  return Json(nullptr);
}

}  // namespace

Answer get_config_path(Context context, const Json&) {
  return Json(path_text(context.state.config_path()));
}

// The text is not parsed, so a file with a TOML fault can still be opened and repaired in the
// page, while `read_config_structured` answers such a file with an error.
Answer read_config(Context context, const Json&) {
  auto text = platform::read_text_file(context.state.config_path());
  if (!text) return fail(failure_text(text.error()));
  return Json(std::move(*text));
}

Answer save_config(Context context, const Json& arguments) {
  auto content = Args("save_config", arguments).required<std::string>("content");
  if (!content) return std::unexpected(content.error());
  if (auto saved = write_config_text(context.state.config_path(), *content); !saved)
    return fail(saved.error());
  return Json(nullptr);
}

Answer read_config_structured(Context context, const Json&) {
  auto config = load_config(context.state.config_path());
  if (!config) return fail(config.error());
  Json providers = Json::array();
  for (const auto& [name, provider] : config->providers)
    providers.push_back(structured_provider(name, provider));
  return Json{
      {"default_provider", config->default_provider},
      {"max_iterations", config->max_iterations},
      {"allow_shell", config->allow_shell},
      {"default_skills", config->default_skills},
      {"providers", std::move(providers)},
  };
}

Answer save_general_settings(Context context, const Json& arguments) {
  auto settings =
      Args("save_general_settings", arguments).required<GeneralSettingsInput>("settings");
  if (!settings) return std::unexpected(settings.error());
  const auto& path = context.state.config_path();
  auto config = load_config(path);
  if (!config) return fail(config.error());
  // Checked against the providers just loaded, so the default cannot be set to a name missing from
  // the file. It comes before the first assignment, and before the name is moved from.
  if (!config->providers.contains(settings->default_provider)) {
    return fail(fmt::format("'{}' is not a configured provider", settings->default_provider));
  }
  // These four fields are replaced together; the providers and the rest of the loaded config are
  // written back as they were read.
  config->default_provider = std::move(settings->default_provider);
  config->max_iterations = settings->max_iterations;
  config->allow_shell = settings->allow_shell;
  config->default_skills = std::move(settings->default_skills);
  return written(path, *config);
}

Answer save_provider(Context context, const Json& arguments) {
  const Args args("save_provider", arguments);
  auto name = args.required<std::string>("name");
  if (!name) return std::unexpected(name.error());
  auto input = args.required<ProviderInput>("input");
  if (!input) return std::unexpected(input.error());

  // The trimmed name is the table key, so " openai " updates "openai" rather than adding a second
  // provider. The checks after it run before the file is loaded, so bad input costs no file
  // access.
  const std::string key(text::trim(*name));
  if (key.empty()) return fail("Provider name must not be empty");
  if (blank(input->api_base)) return fail("API base URL must not be empty");
  if (blank(input->default_model)) return fail("Default model must not be empty");
  const auto& path = context.state.config_path();
  auto config = load_config(path);
  if (!config) return fail(config.error());

  const auto existing = config->providers.find(key);
  // Points into the map, so it must be read before `insert_or_assign` below replaces the entry.
  // Null means the provider is new.
  const ProviderConfig* old = existing == config->providers.end() ? nullptr : &existing->second;
  // The entry is built anew rather than patched. A kind left out keeps the old one, and
  // `thinking`, which is taken only from the old entry, is carried over. An omitted timeout, token
  // limit or context window is cleared instead, so the page must send the values it wants to keep.
  ProviderConfig entry{
      .kind = input->kind ? input->kind : (old ? old->kind : std::nullopt),
      .api_base = std::move(input->api_base),
      .default_model = std::move(input->default_model),
      .models = std::move(input->models),
      .env_var = input->env_var && !blank(*input->env_var) ? input->env_var : std::nullopt,
      .api_key = std::nullopt,
      .timeout_secs = input->timeout_secs,
      .max_tokens = input->max_tokens,
      .context_window = input->context_window,
      .thinking = old ? old->thinking : std::nullopt,
  };
  // Order matters: clearing wins even when a key is sent along. Next comes a key that is not
  // blank, and last the stored one. With "k1" stored, an empty key field keeps "k1", "k2" replaces
  // it, and the clear flag removes it.
  if (input->clear_api_key) {
    entry.api_key = std::nullopt;
  } else if (input->api_key && !blank(*input->api_key)) {
    entry.api_key = std::move(input->api_key);  // as typed: a key is never trimmed
  } else if (old) {
    entry.api_key = old->api_key;
  }
  config->providers.insert_or_assign(key, std::move(entry));
  return written(path, *config);
}

Answer delete_provider(Context context, const Json& arguments) {
  auto name = Args("delete_provider", arguments).required<std::string>("name");
  if (!name) return std::unexpected(name.error());
  const auto& path = context.state.config_path();
  auto config = load_config(path);
  if (!config) return fail(config.error());
  // Deleting the default would leave `default_provider` naming an entry that no longer exists. The
  // name is compared as sent, without the trimming `save_provider` does.
  if (config->default_provider == *name) {
    return fail("Cannot remove the default provider \u2014 pick another default first");
  }
  // Erasing a name that is not there does nothing, so deleting an unknown provider succeeds and
  // rewrites the file with the same providers.
  config->providers.erase(*name);
  return written(path, *config);
}

// Presets come from the built-in catalogue, not from the config file, so this works without a
// readable config.
Answer list_known_providers(Context, const Json&) {
  Json list = Json::array();
  for (const KnownProvider& preset : known_providers()) {
    Json models = Json::array();
    for (std::string_view model : preset.models) models.push_back(model);
    list.push_back(Json{
        {"name", preset.name},
        {"display_name", preset.display_name},
        {"description", preset.description},
        {"api_base", preset.api_base},
        {"default_model", preset.default_model},
        {"models", std::move(models)},
        {"env_var", preset.env_var ? Json(*preset.env_var) : Json(nullptr)},
    });
  }
  return list;
}

boost::asio::awaitable<Answer> restart_agent(Context context, Json) {
  co_return co_await reconnect_embedded(context);
}

boost::asio::awaitable<Answer> reconnect_embedded(Context context) {
  // Always the embedded agent: whichever connection is active, config.toml is
  // only ever that agent's.
  auto embedded = context.state.connection(std::string(kEmbeddedId));
  // Tried only when no embedded connection exists yet. Without a launcher the code falls through
  // to the "not found" failure.
  if (!embedded && context.launcher) {
    // A start reads the file as it is now, so a fresh one needs no rebuild.
    auto started = co_await context.launcher->ensure_started();
    if (!started) co_return fail(std::move(started.error()));
    // A true value means this call made the fresh start. On false the connection is looked up
    // again, since it may have appeared while this coroutine was suspended, and it then gets the
    // reconnect below because it may have read an older file.
    if (*started) co_return Json(nullptr);
    embedded = context.state.connection(std::string(kEmbeddedId));
  }
  if (!embedded) co_return fail(fmt::format("connection '{}' not found or offline", kEmbeddedId));
  co_return done(co_await embedded->reconnect());
}

}  // namespace tarnwick::commands
