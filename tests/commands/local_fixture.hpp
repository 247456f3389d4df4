// A user's home for the local commands: ~/.tarnwick with config.toml beside
// it and the workspace in the application-data directory, all in a fresh
// temporary directory, and a way to call a command by name as the page does.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"
#include "commands/reply_value.hpp"
#include "commands/scripted_connection.hpp"
#include "commands/whole_file.hpp"
#include "connection/recorded_events.hpp"
#include "json/json.hpp"
#include "state/app_state.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::commands::test {

namespace fs = std::filesystem;

using tarnwick::test::read_file;

// Writes the file, making its missing directories first.
inline void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  tarnwick::test::write_file(path, bytes);
}

class LocalCommands : public ::testing::Test {
 protected:
  LocalCommands()
      : config_dir(home / ".tarnwick"),
        workspace(home / "data" / "workspace"),
        state(config_dir / "config.toml", workspace, home / "data" / "connections.json") {
    fs::create_directories(config_dir);
    fs::create_directories(workspace);
  }

  const fs::path& config_path() const { return state.config_path(); }

  Answer call(std::string_view name, Json args = Json::object()) {
    const Command* command = find(name);
    EXPECT_NE(command, nullptr) << name;
    Context context{state, sink};
    if (command->sync) return command->sync(context, args);
    return tarnwick::test::run_awaitable(io, command->async(context, std::move(args)));
  }

  // The answer as the page receives it: "ok <json>" or "error <json>".
  std::string outcome(std::string_view name, Json args = Json::object()) {
    Answer answer = call(name, std::move(args));
    return answer ? "ok " + reply_text(*answer) : "error " + json::write(answer.error());
  }

  // The text of a failed answer; "" (and a test failure) on success.
  std::string error_of(std::string_view name, Json args = Json::object()) {
    Answer answer = call(name, std::move(args));
    EXPECT_FALSE(answer.has_value()) << name << " answered " << reply_text(*answer);
    return answer ? std::string() : answer.error().get<std::string>();
  }

  tarnwick::test::TempDir home;
  fs::path config_dir;
  fs::path workspace;
  AppState state;
  tarnwick::test::RecordedEvents sink;
  boost::asio::io_context io;
};

}  // namespace tarnwick::commands::test
