// How a TOML fault in config.toml reaches the user.
//
// The reader's report quotes the offending source line. In config.toml that
// line may carry an API key (`api_key = ...`, an inline provider table, a
// positional entry), and a key must never appear in any text the program
// shows. So a fault whose line or message may hold a key is reported with
// its position and message only, every known key in the message masked.
//
// A key's text counts where it stands as a token of its own: a key "1" is
// not in "-1" or "1.5", and a report about `max_iterations = -1` is left
// whole. A key of 8 bytes or more counts wherever its text stands, since
// there it can only be the key itself.
#pragma once

#include <string_view>

#include "errors/core_error.hpp"
#include "toml/failure.hpp"

namespace tarnwick::config {

// The failure as TomlError, redacted as above; `source` is the text it was
// read from.
CoreError config_toml_error(toml::TomlFailure failure, std::string_view source);

}  // namespace tarnwick::config
