// The live connection list: what the registry holds, described for the page.
//
// Only live connections are listed; the commands add the stored remote
// records that have no live connection themselves.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "connection/connection.hpp"
#include "state/app_state.hpp"

namespace tarnwick {

// One entry per live connection, `is_default` set on the one whose id equals
// the active id byte for byte, sorted by sort_connection_infos. The active id
// is read before the registry, never both at once. Never fails.
std::vector<ConnectionInfo> list_connection_infos(const AppState& state);

// The live connection `id`, described; "connection '{}' not found" otherwise.
std::expected<ConnectionInfo, std::string> connection_info(const AppState& state, const std::string& id);

// Stable: "embedded" first, then by name compared byte by byte (a prefix
// sorts first); entries that compare equal keep their order.
void sort_connection_infos(std::vector<ConnectionInfo>& infos);

}  // namespace tarnwick
