// One prompt turn over ACP, as both connection kinds run it: the session's
// stream is taken from the connection's table, "session/prompt" is sent from
// a task of its own, every update that arrives for the session meanwhile is
// handed to the caller's callback on the caller's task, and the answer
// becomes the turn's outcome. Also "session/cancel", and the page events a
// stream update becomes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "connection/connection.hpp"
#include "connection/session_table.hpp"
#include "jsonrpc/connection.hpp"

namespace tarnwick {

// The member `key` of a JSON object when it is a string; null otherwise.
const std::string* text_member(const nlohmann::ordered_json& object, const char* key);

// The StreamUpdate of one "session/update"'s update object, or nothing for
// kinds the page does not show. A text chunk is reasoning exactly when its
// content block's own `_meta` has "kind": "thinking".
std::optional<StreamUpdate> session_update_to_stream_event(const nlohmann::ordered_json& update);

// The outcome of a finished "session/prompt": its stop reason's notice, or
// SessionLocked when the error's data say so, else Other with the error's
// text.
PromptOutcome prompt_outcome(const jsonrpc::CallResult& answer);

// The "session/prompt" params: a text block when `text` is not empty, then
// one image block per image.
std::string prompt_params(std::string_view session_id, std::string_view text,
                          const std::vector<ImagePayload>& images);

// The turn itself, on the caller's task. Releasing `taken` (whatever the
// outcome, and when the caller abandons the turn) puts the stream back
// unless a restart came between. Updates queued when the answer arrives are
// all handed on before it returns.
boost::asio::awaitable<PromptOutcome> prompt_session(std::shared_ptr<jsonrpc::Connection> acp,
                                                     TakenSessionStream taken, std::string session_id,
                                                     std::string text, std::vector<ImagePayload> images,
                                                     UpdateCallback on_update);

// "session/cancel" {"sessionId"}; fails only when it cannot be queued.
Result<void> cancel_session(jsonrpc::Connection& acp, const std::string& session_id);

// The page event of one update of a turn on `session_id` of `connection_id`:
// "stream:chunk", "stream:tool_call" or "stream:tool_update" and its payload.
std::pair<std::string_view, std::string> stream_event(std::string_view connection_id, std::string_view session_id,
                                                      const StreamUpdate& update);

}  // namespace tarnwick
