// AppConfig: the parsed config.toml, and the provider lookups over it.
//
// The file's format, key by key, with types and defaults, is declared once in
// config/config_schema.hpp; reading and writing both follow that table. Keys
// match exactly; unknown keys at any depth are passed over and listed as
// ignored. The first fault ends the read with TomlError naming the line and
// column (never a partial configuration). Paths are kept exactly as written.
//
// AppConfig is a plain value the caller owns and copies freely; the lookups
// are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/mcp_server_config.hpp"
#include "config/provider_config.hpp"
#include "config/provider_settings.hpp"
#include "errors/core_error.hpp"

namespace tarnwick {

// The `[memory]` table: settings of the long-term memory, which judges them
// when it opens (this reader does not relate the keys).
struct MemoryConfig {
  std::optional<std::string> embedding_provider;
  std::optional<std::string> embedding_model;
  std::optional<std::filesystem::path> db_path;
  std::uint64_t top_k = 5;

  bool operator==(const MemoryConfig&) const = default;
};

// The `[tui]` table, carried so that a rewrite of the file keeps it.
struct TuiConfig {
  std::optional<std::string> theme_color;

  bool operator==(const TuiConfig&) const = default;
};

struct ParsedConfig;

struct AppConfig {
  std::string default_provider;  // required; checked against `providers` only on lookup
  std::uint64_t max_iterations = 10;
  TuiConfig tui;
  std::map<std::string, ProviderConfig> providers;  // ascending by the bytes of the name
  std::map<std::string, McpServerConfig> mcp_servers;
  std::vector<std::string> default_skills;
  std::optional<std::filesystem::path> work_dir;
  bool allow_shell = false;
  std::optional<MemoryConfig> memory;
  std::optional<std::filesystem::path> data_dir;  // absent: the configuration directory

  // Where history/, skills/, agents/, system.md and memory.db live for this
  // configuration read from `config_path`. Without data_dir: the folder of
  // config.toml (the current directory "." for a bare file name). "~" and
  // "~/..." are under the home directory (config_dir.hpp); any other relative
  // path is under the folder of config.toml, so the files never move with the
  // process's working directory; an absolute path is taken as written. The
  // agent, the program around it and its first run all ask here, so they
  // never look in two places. Fails only for a "~" path when there is no
  // home directory (home_dir's ConfigError).
  Result<std::filesystem::path> data_directory(const std::filesystem::path& config_path) const;

  // Reads `path` (default_config_path() when absent) and parses it; the
  // ignored keys are dropped. Failures: those of read_config_file and
  // from_toml_str; default_config_path()'s failure unchanged.
  static Result<AppConfig> load(const std::optional<std::filesystem::path>& path = std::nullopt);

  // TOML text to a configuration, or TomlError. A fault on a line that may
  // hold an API key is reported without that line's text (see README).
  static Result<ParsedConfig> from_toml_str(std::string_view text);

  // The whole file in the writer's fixed layout; reading it back gives an
  // equal configuration. TomlError "an error occurred when writing a value"
  // or "path contains invalid UTF-8 characters" for text that is not UTF-8
  // (never the case for a configuration that was read from a file).
  Result<std::string> to_toml_str() const;

  // The entry named exactly `name`, pointing into this configuration; else
  // ConfigError "Provider '{}' not found in config. Available providers: {}"
  // listing every configured name in order, joined by ", ".
  Result<const ProviderConfig*> find_provider(std::string_view name) const;

  // find_provider, validate, then settings for the entry's default_model.
  Result<ProviderSettings> resolve_provider(std::string_view name) const;

  // find_provider, validate, then settings for `model`, which must be one of
  // the entry's `models` unless that list is empty: else ConfigError "Model
  // '{}' is not allowed for provider '{}'. Allowed models: [{}]".
  Result<ProviderSettings> resolve_provider_model(std::string_view name,
                                                  std::string_view model) const;

  bool operator==(const AppConfig&) const = default;
};

// A parse's result: the configuration and the dotted paths of the keys no
// field asked for, in document order (nothing in the system reads them).
struct ParsedConfig {
  AppConfig config;
  std::vector<std::string> ignored_keys;
};

// The whole file as UTF-8 text, by the rule every reader of config.toml
// shares. A missing file: ConfigError "Config file not found at {path}.",
// followed by " Run `tarnwick init` to create one." when `path` is the
// default path (compared component by component). Any other failure,
// content that is not UTF-8 included: IoError.
Result<std::string> read_config_file(const std::filesystem::path& path);

}  // namespace tarnwick
