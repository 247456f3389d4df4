// The backend commands as a table the dispatcher looks names up in.
//
// Each command is a plain function over the application state. A synchronous
// command runs on the thread that delivered the request (the window's main
// thread) and only does short local file work; an asynchronous one runs as a
// task on the runtime. Every command decodes its own arguments from the
// request's arguments object with the shared argument readers, so the
// missing-key and invalid-argument texts are the same for all of them.
//
// An answer is either the result or the error. The error is a JSON value: a
// JSON string with the failure's text for every command except `send_prompt`,
// which fails with an object. The result is a JSON value (null for a command
// without a result), or the text of one that the command wrote itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick {

class AppState;   // state/app_state.hpp
class EventSink;  // connection/event_sink.hpp

namespace commands {

class EmbeddedLauncher;  // commands/embedded_launcher.hpp

using Json = nlohmann::ordered_json;

// One JSON value in compact form, written by the JSON library's writer (so
// valid UTF-8), that the front ends pass on as it is. For results whose
// value would cost more to build than their text: a session's history runs
// to tens of megabytes.
struct JsonText {
  std::string text;

  bool operator==(const JsonText&) const = default;
};

// A command's result: a value, or its text already written.
using Reply = std::variant<Json, JsonText>;
using Answer = std::expected<Reply, Json>;

// What a command may use besides its arguments. All outlive every command
// (they live as long as the program).
struct Context {
  AppState& state;
  EventSink& events;
  // Starts the built-in agent when none is running; null where nothing can
  // start one (a test of single commands).
  EmbeddedLauncher* launcher = nullptr;
};

using SyncHandler = Answer (*)(Context context, const Json& args);
using AsyncHandler = boost::asio::awaitable<Answer> (*)(Context context, Json args);

struct Command {
  std::string_view name;
  SyncHandler sync = nullptr;    // set for a synchronous command
  AsyncHandler async = nullptr;  // set for an asynchronous command
};

// The 42 commands, in the order of the dispatcher's table.
std::span<const Command> all();

// Whole-name, byte-for-byte lookup (no case folding, no prefixes); null when
// no command has that name.
const Command* find(std::string_view name);

}  // namespace commands
}  // namespace tarnwick
