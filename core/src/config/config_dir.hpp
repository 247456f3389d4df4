// Where the per-user configuration lives: "~/.tarnwick/config.toml".
//
// The home directory is `HOME` when it is set and not empty, otherwise the
// home directory the user database records for the current user id. Both are
// read on every call, so a test may point HOME elsewhere.
#pragma once

#include <filesystem>

#include "errors/core_error.hpp"

namespace tarnwick {

// The home directory; ConfigError "Could not determine home directory" when
// neither source gives a non-empty path.
Result<std::filesystem::path> home_dir();

// The home directory joined with ".tarnwick"; ConfigError "Could not
// determine home directory" when neither source gives a non-empty path.
Result<std::filesystem::path> config_dir();

// config_dir() joined with "config.toml"; fails as config_dir does.
Result<std::filesystem::path> default_config_path();

}  // namespace tarnwick
