// First run: the per-user files the program needs, created when missing.
//
// Paths on this platform: the per-user directory is ~/.tarnwick (config.toml,
// and by default the data directory: system.md, history/, skills, agents;
// config.toml's data_dir moves those, AppConfig::data_directory); the
// application-data directory is
// $XDG_DATA_HOME/io.app.tarnwick (default ~/.local/share/io.app.tarnwick),
// holding workspace/ and connections.json, and its config.toml is the older
// configuration location that a first run copies from.
//
// Every step only creates what is missing, so running it again changes
// nothing. Directories it creates are 0700 and config.toml is 0600: they hold
// API keys and transcripts. Existing files and directories are never touched,
// whatever they hold.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "commands/provider_catalogue.hpp"

namespace tarnwick::dispatch {

inline constexpr std::string_view kAppIdentifier = "io.app.tarnwick";
inline constexpr std::string_view kIdentityLine = "You are Tarnwick, a multipurpose, multiprovider LLM agent.";

struct UserPaths {
  std::filesystem::path user_dir;        // ~/.tarnwick
  std::filesystem::path config_path;     // ~/.tarnwick/config.toml
  std::filesystem::path app_data_dir;    // $XDG_DATA_HOME/io.app.tarnwick
  std::filesystem::path older_config;    // app_data_dir/config.toml
  std::filesystem::path workspace_dir;   // app_data_dir/workspace
  std::filesystem::path connections_path;  // app_data_dir/connections.json
};

// From HOME (else the password database) and XDG_DATA_HOME (used only when it
// is an absolute path). Fails with "Config error: Could not determine home
// directory" when there is no home directory.
std::expected<UserPaths, std::string> user_paths();
UserPaths user_paths_in(const std::filesystem::path& home, const std::filesystem::path& data_home);

// Creates what is missing, in this order: the per-user directory, config.toml
// (a byte copy of the older file when that exists, else the template), the
// data directory config.toml names and system.md in it (the identity line, no
// line break), the workspace directory and the application-data directory.
// A config.toml that cannot be read names no data directory: nothing is
// written there (the agent will not start, and says why; the next start
// after the repair writes it). The first failure ends it with the operating
// system's text ("Permission denied (os error 13)"); what was created before
// stays.
std::expected<void, std::string> prepare_user_files(const UserPaths& paths);

// mkdir -p that creates every missing directory 0700; an existing one is
// left as it is.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

// The first-run config.toml.
std::string first_run_config();
// One preset's provider table (each line ends with a line break).
std::string render_provider_section(const commands::KnownProvider& provider);

}  // namespace tarnwick::dispatch
