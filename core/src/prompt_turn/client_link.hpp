// What a prompt turn needs of the ACP connection that asked for it.
//
// The ACP agent server implements it for one connection; tests use an
// in-memory double. Declared here, beside the turn that uses it, so the
// server depends on the turn and not the other way round.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors/core_error.hpp"
#include "permission/permission.hpp"
#include "tools/client_fs.hpp"

namespace tarnwick::prompt_turn {

class ClientLink {
 public:
  virtual ~ClientLink() = default;

  // Queues the notification "session/update" {"sessionId", "update"} and
  // returns without waiting for the client; fails only when the connection
  // is gone (the caller drops the failure).
  virtual Result<void> send_session_update(const std::string& session_id, nlohmann::ordered_json update) = 0;

  // The same with `update` already written as compact JSON text, as the
  // turn writes each streamed chunk without building a value. The default
  // reads it back and hands it to send_session_update.
  virtual Result<void> send_session_update_json(const std::string& session_id, std::string_view update_json) {
    auto update = nlohmann::ordered_json::parse(update_json, nullptr, false);
    if (update.is_discarded()) return std::unexpected(CoreError::invalid_argument("malformed session update"));
    return send_session_update(session_id, std::move(update));
  }

  // The asker and the file access of one session on this connection, one
  // of each per prompt.
  virtual std::shared_ptr<permission::PermissionPrompter> make_prompter(const std::string& session_id) = 0;
  virtual std::shared_ptr<tools::ClientFs> make_client_fs(const std::string& session_id) = 0;
};

}  // namespace tarnwick::prompt_turn
