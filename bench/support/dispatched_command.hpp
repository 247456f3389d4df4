// A command as a front end sends it, for benchmarks that drive the backend
// without a window or a WebSocket: through the dispatcher, its answer awaited
// on the calling thread (it comes back on a runtime thread).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"
#include "connection/event_sink.hpp"
#include "dispatch/dispatcher.hpp"
#include "json/json.hpp"

namespace tarnwick::bench {

// The page, when nothing looks at its events.
class NoPage final : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

// "<program>: <what>" on standard error, then exit status 1.
[[noreturn]] inline void fail(std::string_view program, const std::string& what) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), what.c_str());
  std::exit(1);
}

// The command's result; a failed command or an unknown name ends the program.
inline commands::Reply dispatched_command(dispatch::Dispatcher& dispatcher, std::string_view program,
                                         std::string_view name, commands::Json args) {
  std::promise<commands::Answer> answered;
  auto answer_future = answered.get_future();
  if (!dispatcher.invoke(name, std::move(args),
                         [&answered](commands::Answer answer) { answered.set_value(std::move(answer)); }))
    fail(program, std::string(name) + " is not a command");
  commands::Answer answer = answer_future.get();
  if (!answer) fail(program, std::string(name) + ": " + json::write(answer.error()));
  return std::move(*answer);
}

}  // namespace tarnwick::bench
