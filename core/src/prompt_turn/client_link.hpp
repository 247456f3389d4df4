// What a prompt turn needs of the ACP connection that asked for it.
//
// The ACP agent server implements it for one connection; tests use an
// in-memory double. Declared here, beside the turn that uses it, so the
// server depends on the turn and not the other way round.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/turn_loop.hpp"
#include "errors/core_error.hpp"
#include "permission/permission.hpp"
#include "tool_api/client_fs.hpp"

namespace tarnwick::prompt_turn {

// The "session/update" notifications of one session, opened once per turn:
// a turn streams thousands, so finding the connection and writing the
// session's part is done once here, not per update. The turn hands over its
// events; what the client is shown of them, and in what wire form, is the
// implementation's (the ACP server's). Each send queues the notification and
// returns without waiting for the client; it fails only when the connection
// is gone (the caller drops the failure), and keeps failing from then on.
// Used from the turn's task only.
//
// Message chunks may be held back and handed to the connection together, in
// order, before anything sent after them: at the latest by flush(), the next
// send_event() or the end of this object. A turn calls flush() whenever its
// model stream has nothing more ready, so holding them adds no wait.
class SessionUpdates {
 public:
  virtual ~SessionUpdates() = default;

  // Queues the update `event` becomes for the client, if any (the ACP
  // server shows tool calls and their results), after every chunk held.
  virtual Result<void> send_event(const agent::AgentEvent& event) = 0;
  // Queues one streamed delta as a message chunk, reasoning when `thinking`.
  virtual Result<void> send_message_chunk(std::string_view text, bool thinking) = 0;
  // Hands over the chunks held, if any.
  virtual void flush() {}
};

class ClientLink {
 public:
  virtual ~ClientLink() = default;

  // The updates of `session_id` for one turn; the link must outlive them.
  virtual std::unique_ptr<SessionUpdates> session_updates(const std::string& session_id) = 0;

  // The asker and the file access of one session on this connection, one
  // of each per prompt.
  virtual std::shared_ptr<permission::PermissionPrompter> make_prompter(const std::string& session_id) = 0;
  virtual std::shared_ptr<tools::ClientFs> make_client_fs(const std::string& session_id) = 0;
};

}  // namespace tarnwick::prompt_turn
