// The connection commands against remote agent servers on loopback: adding,
// listing, disconnecting, reconnecting, choosing and removing connections,
// with connections.json and the registry checked after every step.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/command_table.hpp"
#include "commands/connection_records.hpp"
#include "commands/reply_value.hpp"
#include "commands/whole_file.hpp"
#include "connection/connection.hpp"
#include "connection/recorded_events.hpp"
#include "json/json.hpp"
#include "remote_server/remote_agent_server.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "support/dead_ends.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::commands {
namespace {

namespace fs = std::filesystem;
using test::RemoteAgentServer;

// A distinctive text that the tests search for in answers, events and captured logs, where it must
// not appear.
constexpr const char* kToken = "s3cret-t0ken";

// Runs the commands against a real agent server on loopback. The order of the members matters: the
// directory exists before the server that is built from it, and the runtime is declared last so
// that it is destroyed first, before the state and events its work refers to.
class RemoteCommands : public ::testing::Test {
 protected:
  RemoteCommands() { env.clear_proxies(); }
  // Connections are closed while the runtime they run on still exists.
  ~RemoteCommands() override {
    for (const auto& connection : state.connections()) state.remove_connection(connection->id());
  }

  // Static because it is called while the fixture's members are still being initialised; it works
  // from its argument alone. The directory it creates for the agent is also the one the
  // work-directory command is later expected to report.
  static RemoteAgentServer::Options agent(const fs::path& dir) {
    fs::create_directories(dir / "work");
    agent_runtime::AgentBuildOptions build;
    build.provider = "anthropic";
    build.api_base = "http://127.0.0.1:9/v1";  // no turn runs here
    build.data_dir = dir / "data";
    build.work_dir = dir / "work";
    RemoteAgentServer::Options options;
    options.agent = std::move(build);
    options.bearer = kToken;
    return options;
  }

  // The answer as the page receives it: "ok <json>" or "error <json>".
  std::string outcome(std::string_view name, Json args) {
    Answer answer = rt.block_on(find(name)->async(Context{state, events}, std::move(args)));
    return answer ? "ok " + reply_text(*answer) : "error " + json::write(answer.error());
  }

  Json ok(std::string_view name, Json args) {
    Answer answer = rt.block_on(find(name)->async(Context{state, events}, std::move(args)));
    // The message is built only when the check fails, so error() is not called on a successful
    // answer.
    EXPECT_TRUE(answer.has_value()) << name << ": " << json::write(answer.error());
    // A failure yields a null value and the test goes on, with the failure already recorded.
    return answer ? reply_value(*answer) : Json();
  }

  // "id:status[:default]" per listed connection.
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const Json& info : ok("list_connections", Json::object())) {
      // The first part is taken from the name, as generated ids cannot be written into an
      // expectation. A connection with an empty name therefore reads ":connected".
      out.push_back(info["name"].get<std::string>() + ":" + info["status"].get<std::string>() +
                    (info["isDefault"].get<bool>() ? ":default" : ""));
    }
    return out;
  }

  fs::path file() const { return state.connections_path(); }

  test::TempDir dir;
  test::ScopedEnv env;
  RemoteAgentServer server{agent(dir.path())};
  test::RecordedEvents events;  // outlives the runtime
  AppState state{dir / "config.toml", dir / "workspace", dir / "connections.json"};
  runtime::Runtime rt{2};
};

TEST_F(RemoteCommands, AFailedAddLeavesNothingBehind) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/";
  struct Case {
    std::string url;
    // Null means that no token is passed at all, which differs from passing a wrong one.
    Json token;
    std::string error_start;
  };
  // The cases cover a refused port, a scheme that is not supported, text that is no URL, and a
  // running server given a wrong token or none.
  const std::vector<Case> cases{
      {refused, kToken, "error \"failed to connect to "},
      {"ftp://127.0.0.1/", nullptr,
       "error \"unsupported URL scheme 'ftp' — use http(s):// or ws(s)://\""},
      {"not a url", nullptr, "error \"invalid URL 'not a url': "},
      {server.url(), "wrong-token", "error \"failed to connect to "},
      {server.url(), nullptr, "error \"failed to connect to "},
  };
  // Captures the log output as well, since a token could leak there without showing in any answer.
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    Json args{{"name", "Lab"}, {"url", c.url}};
    if (!c.token.is_null()) args["authToken"] = c.token;
    const std::string answer = outcome("add_connection", args);
    EXPECT_TRUE(answer.starts_with(c.error_start)) << c.url << ": " << answer;
    EXPECT_EQ(answer.find(kToken), std::string::npos) << answer;
    // Checked after each case, so a record, a connection or an active id left by one failure is
    // not hidden by the next.
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(state.connections().empty());
    EXPECT_EQ(state.active_id(), "");
  }
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged.find(kToken), std::string::npos) << logged;
  EXPECT_TRUE(events.all().empty());
}

TEST_F(RemoteCommands, AddedConnectionsLiveInTheFileAndTheRegistry) {
  testing::internal::CaptureStderr();
  // No connection is active (the embedded agent did not start): the first
  // added becomes the active one.
  const Json first =
      ok("add_connection", {{"name", "Lab"}, {"url", server.url()}, {"authToken", kToken}});
  const std::string first_id = first.value("id", "");
  EXPECT_EQ(first_id.size(), 36u);
  // Compares the whole text to pin the order of the keys. The id and url are copied from the reply
  // itself, so this check says nothing about their values.
  EXPECT_EQ(
      json::write(first),
      R"({"id":")" + first_id +
          R"(","name":"Lab","kind":"remote_ws","canEditHostConfig":false,"supportsDelete":false,)"
          R"("status":"connected","isDefault":true,"url":")" +
          first.value("url", "") + R"("})");
  EXPECT_EQ(state.active_id(), first_id);
  // The same server again is a connection of its own, appended, not active.
  const Json second =
      ok("add_connection", {{"name", ""}, {"url", server.url()}, {"authToken", kToken}});
  const std::string second_id = second.value("id", "");
  EXPECT_NE(second_id, first_id);
  // The fallback is the opposite of what is expected, so a reply without the field fails too.
  EXPECT_FALSE(second.value("isDefault", true));
  EXPECT_EQ(listed(), (std::vector<std::string>{"Lab:connected:default", ":connected"}));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
  // The file keeps the URL as it was given and the token in full, in the order the connections
  // were added.
  EXPECT_EQ(load_connection_records(file()), (Records{{first_id, "Lab", server.url(), kToken},
                                                      {second_id, "", server.url(), kToken}}));

  // The active connection is neither closed nor removed; another is closed
  // and keeps its record, and is opened again by reconnecting or choosing it.
  EXPECT_EQ(outcome("disconnect_connection", {{"id", first_id}}),
            R"(error "cannot remove the active connection — switch to another one first")");
  EXPECT_EQ(outcome("disconnect_connection", {{"id", second_id}}), "ok null");
  EXPECT_EQ(listed(), (std::vector<std::string>{"Lab:connected:default", ":disconnected"}));
  // The live connection is gone from the registry, while the listing above still shows the record
  // as disconnected.
  EXPECT_EQ(state.connection(second_id), nullptr);
  const Json reopened = ok("reconnect_connection", {{"id", second_id}});
  EXPECT_EQ(reopened.value("status", ""), "connected");
  // Holding this pointer keeps the old connection's memory in use. Without it the replacement
  // could get the same address, and the inequality below would prove nothing.
  auto live = state.connection(second_id);
  ASSERT_NE(live, nullptr);
  // Reconnecting a live connection replaces it with a fresh one.
  ok("reconnect_connection", {{"id", second_id}});
  EXPECT_NE(state.connection(second_id), live);
  live.reset();

  // Closed again so that choosing the connection has to open it from its record.
  EXPECT_EQ(outcome("disconnect_connection", {{"id", second_id}}), "ok null");
  const Json chosen = ok("set_active_connection", {{"id", second_id}});
  EXPECT_EQ(chosen.value("status", ""), "connected");
  EXPECT_TRUE(chosen.value("isDefault", false));
  EXPECT_EQ(listed(), (std::vector<std::string>{"Lab:connected", ":connected:default"}));

  // Work goes to the active connection unless another is named.
  EXPECT_EQ(outcome("get_connection_work_dir", Json::object()),
            "ok " + json::write(Json((dir / "work").string())));

  // Removing drops the record and the live connection.
  EXPECT_EQ(outcome("remove_connection", {{"id", first_id}}), "ok null");
  EXPECT_EQ(state.connection(first_id), nullptr);
  EXPECT_EQ(load_connection_records(file()), (Records{{second_id, "", server.url(), kToken}}));
  EXPECT_EQ(listed(), (std::vector<std::string>{":connected:default"}));
  EXPECT_EQ(outcome("reconnect_connection", {{"id", first_id}}),
            "error \"connection '" + first_id + "' not found\"");

  // Opening a stored connection that fails leaves the active id alone.
  test::write_file(file(), R"([{"id":"gone","name":"Gone","url":"http://127.0.0.1:)" +
                               std::to_string(test::refused_port()) + R"(/"}])");
  // The file was just replaced by a single record whose port refuses, so opening fails; the
  // previously active connection is still live although its record is gone.
  const std::string failed = outcome("set_active_connection", {{"id", "gone"}});
  EXPECT_TRUE(failed.starts_with("error \"failed to connect to ")) << failed;
  EXPECT_EQ(state.active_id(), second_id);

  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged.find(kToken), std::string::npos) << logged;
  for (const test::Event& event : events.all())
    EXPECT_EQ(event.payload.find(kToken), std::string::npos);
}

// A password in a stored URL reaches no answer, whether the connection is
// live, stored only, or fails to open.
TEST_F(RemoteCommands, AUrlPasswordIsShownHidden) {
  constexpr std::string_view kPassword = "pw-s3cret";
  auto with_user = [](std::string url, std::string_view password) {
    return url.insert(url.find("//") + 2, "me:" + std::string(password) + "@");
  };
  const std::string lab = with_user(server.url(), kPassword);
  const std::string gone = with_user("http://127.0.0.1:" + std::to_string(test::refused_port()) + "/", kPassword);
  // Written directly to the file, so both connections start out as stored records that were not
  // opened yet.
  test::write_file(file(), json::write(Json::array({{{"id", "lab"}, {"name", "Lab"}, {"url", lab}, {"auth_token", kToken}},
                                                    {{"id", "gone"}, {"name", "Gone"}, {"url", gone}}})));
  // Returns a text that matches no URL when the id is absent, so a missing entry fails the
  // comparison.
  auto shown_url = [&](const Json& listed, std::string_view id) {
    for (const Json& info : listed)
      if (info["id"] == id) return info.value("url", "");
    return std::string("not listed");
  };

  std::vector<std::string> answers;
  const Json stored = ok("list_connections", Json::object());
  // Only the password is replaced by the stars; the user name and the rest of the URL stay
  // readable.
  EXPECT_EQ(shown_url(stored, "lab"), with_user(server.url(), "***"));
  answers.push_back(json::write(stored));
  // The answers are collected in steps: lab stored only, then being opened, listed while live and
  // reopened, and finally the record that cannot connect.
  answers.push_back(outcome("set_active_connection", {{"id", "lab"}}));
  answers.push_back(outcome("list_connections", Json::object()));
  answers.push_back(outcome("reconnect_connection", {{"id", "lab"}}));
  for (std::string_view command : {"reconnect_connection", "set_active_connection"})
    answers.push_back(outcome(command, {{"id", "gone"}}));
  // The last answer is the failed set_active_connection on the second record. Its URL is shown
  // with the ws scheme although http was stored, so the password has to be hidden in the converted
  // form too.
  EXPECT_TRUE(answers.back().starts_with("error \"failed to connect to ws://me:***@")) << answers.back();
  for (const std::string& answer : answers) EXPECT_EQ(answer.find(kPassword), std::string::npos) << answer;
  for (const test::Event& event : events.all()) EXPECT_EQ(event.payload.find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::commands
