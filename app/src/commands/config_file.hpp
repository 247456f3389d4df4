// The user's configuration as the commands reach it: config.toml read into
// the model and written back whole, the directory that holds it, and the
// data directory it names (system.md, skills/, agents/, history/).
//
// Every call reads or writes the file system afresh and keeps no state.
// Failures are the texts the commands answer with (answer_text.hpp).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "config/app_config.hpp"

namespace tarnwick::commands {

// The file at `path` read as UTF-8 and parsed into the model. Fails with the
// file's error text (a missing file included: not the core loader's "Config
// file not found" message) or the TOML reader's report, which names the
// line and column ("missing field `default_provider`"; a line that may hold
// an API key is not quoted).
std::expected<AppConfig, std::string> load_config(const std::filesystem::path& path);

// Replaces the file at `path` with the whole configuration in the writer's
// fixed layout: comments, unknown keys and the file's own order are not
// kept. The replacement is atomic and durable and leaves the file with mode
// 0600 (it can hold API keys): a failure at any step leaves the old file
// whole. Fails with the writer's message (nothing is written) or the file's
// error text.
std::expected<void, std::string> write_config(const std::filesystem::path& path,
                                              const AppConfig& config);

// Replaces config.toml with `text` as received, by the same atomic, private
// replacement as write_config.
std::expected<void, std::string> write_config_text(const std::filesystem::path& path,
                                                   std::string_view text);

// Where the agent keeps system.md, skills/, agents/ and history/ for the
// configuration at `config_path`, by AppConfig::data_directory's rule (a
// config.toml that does not exist yet names no data_dir). Fails with the
// file's error text or the TOML reader's report when it exists but cannot be
// read, or with "Config error: Could not determine home directory".
std::expected<std::filesystem::path, std::string> data_dir_of(
    const std::filesystem::path& config_path);

}  // namespace tarnwick::commands
