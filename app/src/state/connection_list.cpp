/*
 * Turns the registry's live handles into a sorted list of descriptions and marks the active one.
 * The map has no fixed order, so the sort is what gives the page a steady list. A single lookup
 * searches the same list, so its default mark follows the same rule.
 */
#include "state/connection_list.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

namespace tarnwick {
namespace {

constexpr std::string_view kEmbeddedId = "embedded";

bool before(const ConnectionInfo& a, const ConnectionInfo& b) {
  const bool a_embedded = a.id == kEmbeddedId, b_embedded = b.id == kEmbeddedId;
  // When just one of the two is the embedded connection it goes first whatever its name:
  // "embedded" named "Zed" comes before "r1" named "Alpha".
  if (a_embedded != b_embedded) return a_embedded;
  // std::string compares as unsigned bytes (char_traits<char>), a prefix first.
  return a.name < b.name;
}

}  // namespace

void sort_connection_infos(std::vector<ConnectionInfo>& infos) {
  std::stable_sort(infos.begin(), infos.end(), before);
}

std::vector<ConnectionInfo> list_connection_infos(const AppState& state) {
  const std::string active = state.active_id();
  std::vector<ConnectionInfo> infos;
  for (const auto& connection : state.connections()) {
    ConnectionInfo info = connection->info();
    info.is_default = info.id == active;
    infos.push_back(std::move(info));
  }
  sort_connection_infos(infos);
  return infos;
}

std::expected<ConnectionInfo, std::string> connection_info(const AppState& state, const std::string& id) {
  for (ConnectionInfo& info : list_connection_infos(state)) {
    if (info.id == id) return std::move(info);
  }
  return std::unexpected(fmt::format("connection '{}' not found", id));
}

}  // namespace tarnwick
