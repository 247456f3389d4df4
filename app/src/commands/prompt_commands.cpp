/*
 * Runs a prompt turn on a connection, sends its updates out as named events, and relays
 * cancellations and permission decisions. Each command reads its arguments one at a time, answers
 * the first failure, resolves the connection and then awaits one operation on it. During a turn
 * the update callback builds each event with stream_event and hands it to the sink; both payload
 * builders share begin_payload. A failed turn, or a connection that cannot be resolved for it, is
 * answered through send_prompt_error, while the other two commands answer such failures as plain
 * text.
 */
#include "commands/prompt_commands.hpp"

#include <fmt/format.h>

#include <memory>

#include "commands/args.hpp"
#include "commands/resolve.hpp"
#include "commands/result.hpp"
#include "connection/event_sink.hpp"
#include "json/writer.hpp"
#include "state/app_state.hpp"

namespace tarnwick::commands {

namespace {

// The two keys every stream payload starts with; the caller adds the rest and
// closes the object.
void begin_payload(json::Writer& writer, std::string_view connection_id,
                   std::string_view session_id) {
  writer.begin_object();
  writer.key("connection_id");
  writer.string(connection_id);
  writer.key("session_id");
  writer.string(session_id);
}

// The caller has already written the key, so an absent value must still write something: the null
// keeps the object well formed.
void optional_value(json::Writer& writer, const std::optional<nlohmann::ordered_json>& value) {
  if (value) {
    writer.value(*value);
  } else {
    writer.null();
  }
}

}  // namespace

// The writer appends straight into event.payload, and event.name views a string literal, so the
// returned event does not depend on the arguments staying alive. For ids c1 and s1, a chunk with
// text hi that is not thinking gives
// {"connection_id":"c1","session_id":"s1","text":"hi","is_thinking":false}.
StreamEvent stream_event(std::string_view connection_id, std::string_view session_id,
                         const StreamUpdate& update) {
  StreamEvent event;
  json::Writer writer(event.payload, json::Style::compact);
  begin_payload(writer, connection_id, session_id);
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, StreamUpdate::Chunk>) {
          event.name = "stream:chunk";
          writer.key("text");
          writer.string(value.text);
          writer.key("is_thinking");
          writer.boolean(value.is_thinking);
        } else if constexpr (std::is_same_v<T, StreamUpdate::ToolCall>) {
          event.name = "stream:tool_call";
          writer.key("tool_call_id");
          writer.string(value.tool_call_id);
          writer.key("name");
          writer.string(value.name);
          writer.key("input");
          optional_value(writer, value.input);
        } else {
          // This branch takes whatever is neither a Chunk nor a ToolCall. A new alternative in the
          // variant lands here too and compiles only if it has the same three members, so give it
          // its own branch above.
          event.name = "stream:tool_update";
          writer.key("tool_call_id");
          writer.string(value.tool_call_id);
          writer.key("status");
          writer.string(value.status);
          writer.key("output");
          optional_value(writer, value.output);
        }
      },
      update.value);
  writer.end_object();
  return event;
}

std::string stream_done_payload(std::string_view connection_id, std::string_view session_id,
                                const std::optional<std::string>& notice) {
  std::string payload;
  json::Writer writer(payload, json::Style::compact);
  begin_payload(writer, connection_id, session_id);
  writer.key("notice");
  // An empty notice is still a notice: it goes out as an empty string, and only an absent one as
  // null.
  if (notice) {
    writer.string(*notice);
  } else {
    writer.null();
  }
  writer.end_object();
  return payload;
}

Json send_prompt_error(const CoreError& error) {
  if (error.is(CoreError::Kind::SessionLocked)) {
    return Json{{"kind", "session_locked"}, {"pid", error.pid()}, {"host", error.host()}};
  }
  return send_prompt_error(error.display());
}

Json send_prompt_error(std::string message) {
  return Json{{"kind", "other"}, {"message", std::move(message)}};
}

// The parameters are taken by value so that the coroutine frame owns them across the co_await,
// where a reference could outlive the caller's object.
boost::asio::awaitable<Answer> send_prompt(Context context, Json arguments) {
  const Args args("send_prompt", arguments);
  auto session_id = args.required<std::string>("sessionId");
  if (!session_id) co_return std::unexpected(session_id.error());
  auto content = args.required<std::string>("content");
  if (!content) co_return std::unexpected(content.error());
  auto images = args.required<std::vector<ImagePayload>>("images");
  if (!images) co_return std::unexpected(images.error());
  auto connection_id = args.optional<std::string>("connectionId");
  if (!connection_id) co_return std::unexpected(connection_id.error());

  auto connection = resolve_connection(context.state, *connection_id);
  if (!connection) co_return std::unexpected(send_prompt_error(std::move(connection.error())));

  // The callback may outlive this frame inside the connection, so it owns its
  // copies of the ids; the sink lives as long as the program.
  auto turn_connection_id = std::make_shared<const std::string>((*connection)->id());
  auto turn_session_id = std::make_shared<const std::string>(*session_id);
  EventSink* events = &context.events;
  UpdateCallback on_update = [events, turn_connection_id, turn_session_id](StreamUpdate update) {
    StreamEvent event = stream_event(*turn_connection_id, *turn_session_id, update);
    events->emit(event.name, std::move(event.payload));
  };

  // The session id is not moved, unlike the content, images and callback, because the stream:done
  // payload reads it again after the turn.
  PromptOutcome outcome =
      co_await (*connection)
          ->prompt(*session_id, std::move(*content), std::move(*images), std::move(on_update));
  if (!outcome) co_return std::unexpected(send_prompt_error(outcome.error()));
  context.events.emit("stream:done",
                      stream_done_payload(*turn_connection_id, *session_id, *outcome));
  co_return Json(nullptr);
}

boost::asio::awaitable<Answer> cancel_prompt(Context context, Json arguments) {
  const Args args("cancel_prompt", arguments);
  auto session_id = args.required<std::string>("sessionId");
  if (!session_id) co_return std::unexpected(session_id.error());
  auto connection = addressed_connection(args, context.state);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return done(co_await (*connection)->cancel(std::move(*session_id)));
}

boost::asio::awaitable<Answer> respond_permission(Context context, Json arguments) {
  const Args args("respond_permission", arguments);
  auto tool_call_id = args.required<std::string>("toolCallId");
  if (!tool_call_id) co_return std::unexpected(tool_call_id.error());
  auto decision_text = args.required<std::string>("decision");
  if (!decision_text) co_return std::unexpected(decision_text.error());
  // Read here but resolved only after the decision is checked, which is why addressed_connection,
  // doing both at once, does not fit. With decision allow and an unregistered id the answer is the
  // unknown decision text; an unreadable connectionId is reported ahead of both.
  auto connection_id = args.optional<std::string>("connectionId");
  if (!connection_id) co_return std::unexpected(connection_id.error());

  const auto decision = permission_decision_from_text(*decision_text);
  if (!decision) co_return fail(fmt::format("unknown permission decision: {}", *decision_text));
  auto connection = resolve_connection(context.state, *connection_id);
  if (!connection) co_return fail(std::move(connection.error()));
  co_return done(co_await (*connection)->respond_permission(std::move(*tool_call_id), *decision));
}

}  // namespace tarnwick::commands
