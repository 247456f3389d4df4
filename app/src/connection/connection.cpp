/*
 * Converts the connection types to the text and JSON the page reads, and builds the default
 * ConnectionInfo out of a connection's other immediate operations.
 */
#include "connection/connection.hpp"

#include <array>

#include "connection/remote_url.hpp"

namespace tarnwick {
namespace {

// Indexed by the numeric value of PermissionDecision, so the order must match the enum's. Both
// conversions below rest on it: "reject_once" is found at index 2 and cast to
// PermissionDecision::reject_once.
constexpr std::array<std::string_view, 4> kOptionIds{"allow_once", "allow_always", "reject_once", "reject_always"};

}  // namespace

std::string_view connection_kind_text(ConnectionKind kind) {
  switch (kind) {
    case ConnectionKind::embedded:
      return "embedded";
    case ConnectionKind::subprocess:
      return "subprocess";
    case ConnectionKind::remote_ws:
      return "remote_ws";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "embedded";
}

nlohmann::ordered_json ConnectionInfo::to_json() const {
  nlohmann::ordered_json out{
      {"id", id},
      {"name", name},
      {"kind", connection_kind_text(kind)},
      {"canEditHostConfig", can_edit_host_config},
      {"supportsDelete", supports_delete},
      {"status", status},
      {"isDefault", is_default},
  };
  // Every answer and event that shows a connection is made here: a password
  // in its URL never leaves, whether the URL is live or only stored.
  if (url) out["url"] = redact_url_password(*url);
  return out;
}

std::string_view permission_option_id(PermissionDecision decision) {
  return kOptionIds[static_cast<std::size_t>(decision)];
}

std::optional<PermissionDecision> permission_decision_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kOptionIds.size(); ++i) {
    if (kOptionIds[i] == text) return static_cast<PermissionDecision>(i);
  }
  return std::nullopt;
}

// Calls the virtual operations of the concrete connection, reading the capabilities once so that
// both flags come from the same answer. The URL is passed on unredacted; to_json hides its
// password.
ConnectionInfo Connection::info() const {
  const ConnectionCapabilities flags = capabilities();
  return ConnectionInfo{
      .id = id(),
      .name = name(),
      .kind = kind(),
      .can_edit_host_config = flags.can_edit_host_config,
      .supports_delete = flags.supports_delete,
      .status = "connected",
      .is_default = false,
      .url = url(),
  };
}

}  // namespace tarnwick
