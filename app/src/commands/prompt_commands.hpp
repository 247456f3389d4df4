// The commands of a prompt turn, and the events a turn sends the page.
//
// `send_prompt` runs one turn on the resolved connection and turns each of its
// updates into one event, at once, in the order the connection hands them
// over; after a successful turn it emits "stream:done" and only then answers
// null, so the page sees every event of a turn before the turn's answer. A
// failed turn emits no "stream:done" and answers a `SendPromptError` object.
// `cancel_prompt` and `respond_permission` run beside the pending turn.
//
// Every payload is compact JSON, every key always present, in this order:
//   "stream:chunk"        connection_id, session_id, text, is_thinking
//   "stream:tool_call"    connection_id, session_id, tool_call_id, name, input
//   "stream:tool_update"  connection_id, session_id, tool_call_id, status, output
//   "stream:done"         connection_id, session_id, notice
// `connection_id` is the resolved connection's own id, `session_id` the
// `sessionId` argument exactly as sent; a missing input, output or notice is
// null.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"
#include "connection/connection.hpp"

namespace tarnwick::commands {

struct StreamEvent {
  std::string_view name;  // "stream:chunk", "stream:tool_call" or "stream:tool_update"
  std::string payload;
};

StreamEvent stream_event(std::string_view connection_id, std::string_view session_id,
                         const StreamUpdate& update);
std::string stream_done_payload(std::string_view connection_id, std::string_view session_id,
                                const std::optional<std::string>& notice);

// {"kind":"session_locked","pid":…,"host":…} for a SessionLocked error (its
// session id left out), {"kind":"other","message":…} with the display text
// for every other one.
Json send_prompt_error(const CoreError& error);
Json send_prompt_error(std::string message);

// sessionId, content, images (a list of {data, mime_type}, may be empty),
// connectionId (optional). null, or a SendPromptError; an argument that cannot
// be read fails with the argument text, a JSON string.
boost::asio::awaitable<Answer> send_prompt(Context context, Json args);
// sessionId, connectionId (optional). null whether or not a turn runs.
boost::asio::awaitable<Answer> cancel_prompt(Context context, Json args);
// toolCallId, decision ("allow_once", "allow_always", "reject_once" or
// "reject_always", exactly), connectionId (optional). Any other decision fails
// with "unknown permission decision: {}" before the connection is resolved.
boost::asio::awaitable<Answer> respond_permission(Context context, Json args);

}  // namespace tarnwick::commands
