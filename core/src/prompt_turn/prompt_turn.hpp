// The agent side of ACP "session/prompt": the prompt's content as a user
// message, then one whole turn on a live session.
//
// A turn, in this order: the session's entry read under the live-session
// lock; its turn lock taken without waiting (SessionBusy when held); a fresh
// cancellation token put in the entry; the session's lease file taken
// (prompt_turn/session_lease.hpp); the conversation, identity text and skills
// loaded (or the conversation created); the user message recorded; the turn
// loop run with the ACP event sink (prompt_turn/turn_event_sink.hpp), whose
// messages the turn's writer appends in order (session_tasks/turn_writer.hpp);
// the closing save: the header (the whole conversation rewritten when a write
// of the turn failed); the lease released; the turn lock released. Only then
// does the caller send the reply, so a client that prompts again on receiving
// it finds the session free. Every file step runs on the blocking pool.
//
// Once taken, the lease and the turn lock are released on every path out of
// the turn: an error, a failed store step, the coroutine being cancelled or
// destroyed. A turn cancelled or destroyed mid-way (its connection ended)
// still gets its closing save before its lease goes. Recording the turn
// start, appending during the turn and the closing save are best effort:
// their failures never fail the prompt.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "errors/core_error.hpp"
#include "prompt_turn/client_link.hpp"
#include "session/records.hpp"
#include "tool_api/tool_executor.hpp"

namespace tarnwick::agent {
enum class TurnStop : std::uint8_t;  // agent/turn_loop.hpp
}
namespace tarnwick::agent_runtime {
struct RuntimeState;  // agent_runtime/runtime_state.hpp
}

namespace tarnwick::prompt_turn {

// The ACP "prompt" array as the content of the user message, one block per
// ACP block in order: text as text; image as image (`data`, `mimeType`; its
// `uri` dropped); resource_link as the text "[referenced resource: {name}
// ({uri})]". Annotations and `_meta` are dropped. The first block that cannot
// be converted fails the whole conversion with InvalidArgument: "audio prompt
// content is not supported", "embedded resource prompt content is not
// supported", or, for a block that is not a well-formed ACP content block,
// "invalid prompt content: {why}".
Result<std::vector<ContentBlock>> prompt_to_message_parts(const nlohmann::json& prompt_blocks);

// Runs one prompt turn (the steps above) on the live session `session_id` and
// completes with the ACP stopReason ("end_turn", "max_turn_requests",
// "max_tokens", "refusal" or "cancelled"), or with the error the reply must
// carry (the caller maps it with CoreError::to_acp_error). A failed
// conversion in `content` is returned as it is, before anything is taken.
// The prompter and the client file access of the turn are made from `link`
// for this session; session updates go out through it.
boost::asio::awaitable<Result<std::string>> handle_prompt(Result<std::vector<ContentBlock>> content,
                                                           std::string session_id,
                                                           std::shared_ptr<agent_runtime::RuntimeState> state,
                                                           std::shared_ptr<ClientLink> link);

// The ACP stopReason of a turn that ended without an error.
std::string_view stop_reason_text(agent::TurnStop stop);

// The names, in the executor's definition order, of its tools whose
// descriptor is read-only: the tools of the "architect" mode.
std::vector<std::string> read_only_tool_names(const tools::ToolExecutor& executor);

}  // namespace tarnwick::prompt_turn
