/*
 * Runs one prompt turn and translates between the agent's JSON and the page's events.
 * prompt_session sends the request from a child task while it reads the session's stream itself;
 * updates and the final PromptFinished arrive through that one queue, so updates queued ahead of
 * the end are handed on first. Each update is decoded into a StreamUpdate and given to the
 * callback, and stream_event turns such a value into an event name and payload. Cancelling only
 * notifies the agent; the turn still ends through the queue.
 */
#include "connection/acp_prompt.hpp"

#include <exception>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "json/json.hpp"
#include "runtime/task_group.hpp"

namespace asio = boost::asio;

namespace tarnwick {
namespace {

using Json = nlohmann::ordered_json;

// A member that is present but null comes back as a JSON null, not as nothing; stream_event writes
// both as null.
std::optional<Json> value_member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  return *found;
}

// Any other reason, an unknown one included, gives no notice and the turn counts as an ordinary
// finish.
std::optional<std::string> stop_notice(std::string_view stop_reason) {
  if (stop_reason == "max_tokens") return "the response was cut off at the output token limit (max_tokens)";
  if (stop_reason == "max_turn_requests") return "stopped at the iteration limit (max_iterations) before finishing";
  if (stop_reason == "refusal") return "the model declined to respond";
  return std::nullopt;
}

// SessionLocked only when every member is there with its type.
std::optional<CoreError> session_locked(const jsonrpc::Error& error) {
  if (!error.data || !error.data->is_object()) return std::nullopt;
  const Json& data = *error.data;
  const std::string* kind = text_member(data, "kind");
  const std::string* session_id = text_member(data, "session_id");
  const std::string* host = text_member(data, "host");
  auto pid = data.find("pid");
  if (kind == nullptr || *kind != "session_locked" || session_id == nullptr || host == nullptr) return std::nullopt;
  if (pid == data.end() || !pid->is_number_integer()) return std::nullopt;
  // The pid must fit 32 bits: 4294967295 passes, while 4294967296 and -1 are refused. The sign is
  // checked before the cast, which would turn -1 into a huge positive number. A refusal here makes
  // prompt_outcome fall back to the general error.
  std::uint64_t number = 0;
  if (pid->is_number_unsigned()) {
    number = pid->get<std::uint64_t>();
  } else {
    const std::int64_t signed_number = pid->get<std::int64_t>();
    if (signed_number < 0) return std::nullopt;
    number = static_cast<std::uint64_t>(signed_number);
  }
  if (number > UINT32_MAX) return std::nullopt;
  return CoreError::session_locked(*session_id, static_cast<std::uint32_t>(number), *host);
}

// The request's own task: its end is queued behind the session's updates.
asio::awaitable<void> send_prompt(std::shared_ptr<jsonrpc::Connection> acp, std::string params, SessionSender to_turn) {
  PromptOutcome outcome;
  // Failures become an outcome instead of escaping, because the loop in prompt_session learns of
  // the turn's end from PromptFinished.
  try {
    auto answer = co_await acp->call("session/prompt", jsonrpc::RawJson::trusted(std::move(params)));
    outcome = prompt_outcome(answer);
  } catch (const boost::system::system_error& error) {
    // Rethrown without queuing an end, so the cancellation travels on to the task group.
    if (error.code() == asio::error::operation_aborted) throw;  // the turn was abandoned
    outcome = std::unexpected(CoreError::other(
        fmt::format("prompt task failed: {}", runtime::detail::task_failure(std::current_exception()).display())));
  } catch (...) {
    outcome = std::unexpected(CoreError::other(
        fmt::format("prompt task failed: {}", runtime::detail::task_failure(std::current_exception()).display())));
  }
  (void)to_turn.send(PromptFinished{std::move(outcome)});
}

}  // namespace

// The pointer refers into `object` and is valid only while that value lives unchanged. A missing
// member and one of another type look alike to the caller.
const std::string* text_member(const nlohmann::ordered_json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// Nothing is returned for an update the page does not show or one lacking a required member;
// prompt_session then skips it and the turn goes on.
std::optional<StreamUpdate> session_update_to_stream_event(const Json& update) {
  const std::string* kind = text_member(update, "sessionUpdate");
  if (kind == nullptr) return std::nullopt;
  if (*kind == "agent_message_chunk") {
    auto content = update.find("content");
    if (content == update.end() || !content->is_object()) return std::nullopt;
    const std::string* type = text_member(*content, "type");
    const std::string* text = text_member(*content, "text");
    if (type == nullptr || *type != "text" || text == nullptr) return std::nullopt;
    // Text counts as thinking only when "_meta" is an object whose "kind" is "thinking"; a missing
    // or malformed "_meta" leaves it ordinary text.
    bool thinking = false;
    if (auto meta = content->find("_meta"); meta != content->end() && meta->is_object()) {
      const std::string* meta_kind = text_member(*meta, "kind");
      thinking = meta_kind != nullptr && *meta_kind == "thinking";
    }
    return StreamUpdate{StreamUpdate::Chunk{*text, thinking}};
  }
  if (*kind == "tool_call") {
    const std::string* id = text_member(update, "toolCallId");
    if (id == nullptr) return std::nullopt;
    const std::string* title = text_member(update, "title");
    return StreamUpdate{StreamUpdate::ToolCall{*id, title ? *title : std::string(), value_member(update, "rawInput")}};
  }
  if (*kind == "tool_call_update") {
    const std::string* id = text_member(update, "toolCallId");
    if (id == nullptr) return std::nullopt;
    const std::string* status = text_member(update, "status");
    // A missing status is reported as "unknown", so the event still carries a string.
    return StreamUpdate{
        StreamUpdate::ToolUpdate{*id, status ? *status : std::string("unknown"), value_member(update, "rawOutput")}};
  }
  return std::nullopt;
}

// A turn that was cut short is still a success: "max_tokens" gives a success holding a notice,
// "end_turn" a success holding none. So does an answer without a readable "stopReason".
PromptOutcome prompt_outcome(const jsonrpc::CallResult& answer) {
  if (answer) {
    auto result = answer->value();
    const std::string* reason = result && result->is_object() ? text_member(*result, "stopReason") : nullptr;
    if (reason == nullptr) return std::nullopt;
    return stop_notice(*reason);
  }
  // Tried first, since the general error keeps only the display text and would lose the session
  // id, pid and host.
  if (auto locked = session_locked(answer.error().error())) return std::unexpected(std::move(*locked));
  return std::unexpected(CoreError::other(answer.error().display()));
}

// Session "s1" with text "hi" and no images gives
// {"sessionId":"s1","prompt":[{"type":"text","text":"hi"}]}. Empty text adds no block, so without
// images the array is empty.
std::string prompt_params(std::string_view session_id, std::string_view text, const std::vector<ImagePayload>& images) {
  std::string out;
  json::append_quoted(out, R"({"sessionId":)", session_id, R"(,"prompt":[)");
  // True until a block is written, so the first image gets a leading comma only when text came
  // before it.
  bool first = true;
  if (!text.empty()) {
    json::append_quoted(out, R"({"type":"text","text":)", text, "}");
    first = false;
  }
  for (const ImagePayload& image : images) {
    if (!first) out += ',';
    first = false;
    json::append_quoted(out, R"({"type":"image","data":)", image.data, "");
    json::append_quoted(out, R"(,"mimeType":)", image.mime_type, "}");
  }
  out += "]}";
  return out;
}

asio::awaitable<PromptOutcome> prompt_session(std::shared_ptr<jsonrpc::Connection> acp, TakenSessionStream taken,
                                              std::string session_id, std::string text,
                                              std::vector<ImagePayload> images, UpdateCallback on_update) {
  // Kept in an optional so that the stream can be given up before the coroutine returns; `stream`
  // refers into it and must not be used after the reset.
  std::optional<TakenSessionStream> held(std::move(taken));
  SessionStream& stream = held->stream();
  std::string params = prompt_params(session_id, text, images);
  // The body is a named local: GCC 12 mishandles a lambda temporary inside a
  // co_await expression.
  auto body = [&](runtime::TaskGroup& tasks) -> asio::awaitable<PromptOutcome> {
    tasks.spawn(send_prompt(acp, std::move(params), stream.sender()));
    auto& updates = stream.receiver();
    for (;;) {
      // Whatever is queued is handed on without suspending.
      std::optional<SessionItem> item = updates.try_recv();
      if (!item) item = co_await updates.recv();
      // An empty result from the waiting receive means the stream closed before the request's end
      // was queued.
      if (!item) co_return std::unexpected(CoreError::other("prompt task failed: the session's stream closed"));
      if (auto* finished = std::get_if<PromptFinished>(&*item)) co_return std::move(finished->outcome);
      // PromptFinished was ruled out above, so the item must hold JSON here; an item of a further
      // kind would make std::get throw.
      if (auto event = session_update_to_stream_event(std::get<Json>(*item))) on_update(std::move(*event));
    }
  };
  // The body captures these locals by reference, which holds because the scope is awaited here,
  // before any of them is destroyed.
  PromptOutcome outcome = co_await runtime::task_scope(std::move(body));
  // The stream and whatever the callback holds are released before the caller sees the outcome,
  // not whenever the coroutine's frame goes. If the scope throws, their destructors do it.
  held.reset();
  on_update = nullptr;
  co_return outcome;
}

// A notification has no reply, so success means only that it was accepted for sending; the running
// prompt continues until its own request ends.
Result<void> cancel_session(jsonrpc::Connection& acp, const std::string& session_id) {
  std::string params;
  json::append_quoted(params, R"({"sessionId":)", session_id, "}");
  if (!acp.notify("session/cancel", jsonrpc::RawJson::trusted(std::move(params)))) {
    return std::unexpected(CoreError::other(
        fmt::format("connection closed: {}", acp.close_reason().value_or("the agent is gone"))));
  }
  return {};
}

// The event name views a string literal and stays valid indefinitely, while the payload is owned
// by the caller.
std::pair<std::string_view, std::string> stream_event(std::string_view connection_id, std::string_view session_id,
                                                      const StreamUpdate& update) {
  std::string out;
  json::append_quoted(out, R"({"connection_id":)", connection_id, "");
  json::append_quoted(out, R"(,"session_id":)", session_id, "");
  // `key` brings its own comma, quotes and colon. An absent value is written as null, so the
  // member is always present.
  auto optional_value = [&](std::string_view key, const std::optional<Json>& value) {
    out += key;
    out += value ? json::write(*value) : std::string("null");
  };
  if (auto* chunk = std::get_if<StreamUpdate::Chunk>(&update.value)) {
    json::append_quoted(out, R"(,"text":)", chunk->text, chunk->is_thinking ? R"(,"is_thinking":true})"
                                                                             : R"(,"is_thinking":false})");
    return {"stream:chunk", std::move(out)};
  }
  if (auto* call = std::get_if<StreamUpdate::ToolCall>(&update.value)) {
    json::append_quoted(out, R"(,"tool_call_id":)", call->tool_call_id, "");
    json::append_quoted(out, R"(,"name":)", call->name, "");
    optional_value(R"(,"input":)", call->input);
    out += '}';
    return {"stream:tool_call", std::move(out)};
  }
  // The last alternative is taken unchecked by a test; a new kind of update needs its own branch
  // above, or std::get throws.
  const auto& tool_update = std::get<StreamUpdate::ToolUpdate>(update.value);
  json::append_quoted(out, R"(,"tool_call_id":)", tool_update.tool_call_id, "");
  json::append_quoted(out, R"(,"status":)", tool_update.status, "");
  optional_value(R"(,"output":)", tool_update.output);
  out += '}';
  return {"stream:tool_update", std::move(out)};
}

}  // namespace tarnwick
