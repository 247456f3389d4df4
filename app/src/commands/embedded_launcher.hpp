// The start of the built-in agent, as the commands reach it: a command that
// finds no agent registered as "embedded" (restart_agent after a failed
// start) starts it the way the start-up task does. The front end provides
// it; the commands only call it.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tarnwick::commands {

class EmbeddedLauncher {
 public:
  virtual ~EmbeddedLauncher() = default;

  // Starts the built-in agent unless one is registered as "embedded", and
  // then registers it, makes it active, watches its history and emits
  // "embedded:ready", as at start-up. True when this call started it, false
  // when it was running already. Fails with embedded_unavailable_text of the
  // start's failure, which the application state keeps until a start
  // succeeds, and emits "embedded:failed" with that text. Starts never
  // overlap: a second caller waits for the first and then finds it running.
  virtual boost::asio::awaitable<std::expected<bool, std::string>> ensure_started() = 0;
};

}  // namespace tarnwick::commands
