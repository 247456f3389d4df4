// The rules the commands add on top of a connection: which connection a call
// reaches, argument texts in reading order, the exact bytes of a turn's
// events, the answers of send_prompt, and the connection list.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "commands/command_table.hpp"
#include "commands/connection_commands.hpp"
#include "commands/prompt_commands.hpp"
#include "commands/reply_value.hpp"
#include "commands/resolve.hpp"
#include "commands/result.hpp"
#include "commands/scripted_connection.hpp"
#include "commands/whole_file.hpp"
#include "connection/session_history.hpp"
#include "connection/recorded_events.hpp"
#include "json/json.hpp"
#include "state/app_state.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::commands {
namespace {

using test::read_file;
using test::write_file;

using test::ScriptedConnection;

// The answer when a call names no connection, none is active and no failed start has been
// recorded; a recorded failure takes its place.
constexpr const char* kNoActive =
    "no active connection yet — still starting up, or add a remote connection";

// Runs commands through the command table against a real AppState and scripted connections. A test
// registers connections, scripts what they answer, calls a command by name, and then compares the
// answer, the calls the connection recorded and the events in the sink.
class CommandLayer : public ::testing::Test {
 protected:
  // The three paths lie in the temporary directory. No connections file is written here, and some
  // tests depend on it being absent until a command creates it.
  CommandLayer() : state(dir / "config.toml", dir / "workspace", dir / "connections.json") {}

  // Registers the connection without making it active; tests call set_active themselves. The
  // returned pointer shares the registered object, so a test can script it and read its calls
  // afterwards.
  std::shared_ptr<ScriptedConnection> add(std::string id,
                                          ConnectionKind kind = ConnectionKind::remote_ws,
                                          std::string name = "n") {
    auto connection = std::make_shared<ScriptedConnection>(std::move(id), std::move(name), kind);
    state.insert_connection(connection);
    return connection;
  }

  Answer call(std::string_view name, Json args) {
    const Command* command = find(name);
    EXPECT_NE(command, nullptr) << name;
    // The context stays in this frame. That suffices for an asynchronous command as well, because
    // run_awaitable returns only once there is an answer.
    Context context{state, sink};
    // A command has either a synchronous or an asynchronous function, so the one that is present
    // decides how it runs; tests need not know which.
    if (command->sync) return command->sync(context, args);
    return test::run_awaitable(io, command->async(context, std::move(args)));
  }

  // The answer as the page receives it: "ok <json>" or "error <json>".
  std::string outcome(std::string_view name, Json args) {
    Answer answer = call(name, std::move(args));
    // The error is itself JSON, so a plain text appears in quotes and a structured error as an
    // object. The expected strings rely on that difference.
    return answer ? "ok " + reply_text(*answer) : "error " + json::write(answer.error());
  }

  // Every event so far as "name payload".
  std::vector<std::string> events() const {
    // The sink is not emptied between calls, so a test that makes several sees the events of all
    // of them.
    std::vector<std::string> out;
    for (const test::Event& event : sink.all()) out.push_back(event.name + " " + event.payload);
    return out;
  }

  // Declared before state because state is built from its path and members are initialised in this
  // order. They are destroyed in reverse, so the directory outlives the state.
  test::TempDir dir;
  AppState state;
  test::RecordedEvents sink;
  boost::asio::io_context io;
};

TEST_F(CommandLayer, ResolutionTable) {
  // The recorded reason is "Config error: bad key"; the words before it are added when the
  // connection is resolved.
  const std::string failed = "embedded connection unavailable: Config error: bad key";
  // One row per requested id, one column per stage of the state. The test moves through the stages
  // in column order and runs all rows at each.
  struct Case {
    std::optional<std::string> id;
    std::string before_start;   // nothing registered yet
    std::string start_failed;   // the start failed: nothing registered
    std::string with_embedded;  // "embedded" registered and active
    std::string remote_active;  // "r" active, "embedded" still registered
  };
  // An absent id means the active connection, while an empty one is looked up like any other and
  // not found. "R" against the registered "r" shows that case matters.
  const std::vector<Case> cases{
      {std::nullopt, kNoActive, failed, "embedded", "r"},
      {"embedded", "connection 'embedded' not found or offline", failed, "embedded", "embedded"},
      {"", "connection '' not found or offline", "connection '' not found or offline",
       "connection '' not found or offline", "connection '' not found or offline"},
      {"R", "connection 'R' not found or offline", "connection 'R' not found or offline",
       "connection 'R' not found or offline", "connection 'R' not found or offline"},
  };
  // Reduces the result to one string, the id of the connection reached or the error text, so both
  // kinds can stand in the same column.
  auto resolved = [&](const std::optional<std::string>& id) {
    auto connection = resolve_connection(state, id);
    return connection ? (*connection)->id() : connection.error();
  };
  for (const Case& c : cases) EXPECT_EQ(resolved(c.id), c.before_start) << c.id.value_or("(none)");
  // The failure changes the answer for no id and for "embedded" only; other unknown ids keep their
  // "not found" text.
  state.set_embedded_failure("Config error: bad key");
  for (const Case& c : cases) EXPECT_EQ(resolved(c.id), c.start_failed) << c.id.value_or("(none)");
  add("embedded", ConnectionKind::embedded);
  ASSERT_TRUE(state.set_active("embedded"));
  // Passing nullopt clears the recorded failure, as after a start that succeeded.
  state.set_embedded_failure(std::nullopt);
  for (const Case& c : cases) EXPECT_EQ(resolved(c.id), c.with_embedded) << c.id.value_or("(none)");
  add("r");
  // Making "r" active moves only the calls without an id; asking for "embedded" by name still
  // reaches it.
  ASSERT_TRUE(state.set_active("r"));
  for (const Case& c : cases) EXPECT_EQ(resolved(c.id), c.remote_active) << c.id.value_or("(none)");

  // An active id whose connection left the registry is no active connection.
  state.remove_connection("r");
  // The embedded connection is still registered, yet it does not step in for the removed one.
  // Calls without an id fail until another is made active.
  EXPECT_EQ(resolved(std::nullopt), kNoActive);
}

TEST_F(CommandLayer, ArgumentsAreReadInOrderBeforeAnythingHappens) {
  auto embedded = add("embedded", ConnectionKind::embedded);
  // With a working connection active, a command that went ahead despite a bad argument would leave
  // a trace in its calls.
  ASSERT_TRUE(state.set_active("embedded"));
  struct Case {
    std::string command;
    Json args;
    std::string outcome;
  };
  // In the row where content and images are also wrong, the missing sessionId is the one reported,
  // which fixes the order of reading. For send_prompt a bad argument answers a plain string, but a
  // failed connection lookup answers an object with a kind.
  const std::vector<Case> cases{
      {"send_prompt",
       {{"sessionId", "s"}, {"content", "hi"}},
       R"(error "invalid args `images` for command `send_prompt`: command send_prompt missing required key images")"},
      {"send_prompt",
       {{"sessionId", "s"}, {"content", "hi"}, {"images", nullptr}},
       R"(error "invalid args `images` for command `send_prompt`: invalid type: null, expected a sequence")"},
      {"send_prompt",
       {{"sessionId", "s"}, {"content", "hi"}, {"images", {{{"data", "AA"}}}}},
       R"(error "invalid args `images` for command `send_prompt`: missing field `mime_type`")"},
      // The first unreadable argument is the one reported.
      {"send_prompt",
       {{"content", 1}, {"images", 2}},
       R"(error "invalid args `sessionId` for command `send_prompt`: command send_prompt missing required key sessionId")"},
      {"send_prompt",
       {{"sessionId", "s"}, {"content", ""}, {"images", Json::array()}, {"connectionId", 7}},
       R"(error "invalid args `connectionId` for command `send_prompt`: invalid type: integer `7`, expected a string")"},
      {"create_session",
       {{"cwd", "/w"}, {"model", nullptr}},
       R"(error "invalid args `skills` for command `create_session`: command create_session missing required key skills")"},
      {"create_session",
       {{"cwd", "/w"}, {"model", {{"x", 1}}}, {"skills", Json::array()}},
       R"(error "invalid args `model` for command `create_session`: invalid type: map, expected a string")"},
      {"activate_session",
       {{"sessionId", "s"}, {"cwd", "/w"}},
       R"(error "invalid args `id` for command `activate_session`: command activate_session missing required key id")"},
      // The decision is checked before the connection is looked up.
      {"respond_permission",
       {{"toolCallId", "t"}, {"decision", "Allow_once"}, {"connectionId", "gone"}},
       R"(error "unknown permission decision: Allow_once")"},
      {"respond_permission",
       {{"toolCallId", "t"}, {"decision", "reject_always"}, {"connectionId", "gone"}},
       R"(error "connection 'gone' not found or offline")"},
      {"send_prompt",
       {{"sessionId", "s"}, {"content", ""}, {"images", Json::array()}, {"connectionId", ""}},
       R"(error {"kind":"other","message":"connection '' not found or offline"})"},
      {"get_connection_work_dir",
       {{"connectionId", "x"}},
       R"(error "connection 'x' not found or offline")"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(c.command, c.args), c.outcome) << c.command << " " << c.args;
  // None of the rows may have reached the connection or sent an event, so the whole table is
  // checked once at the end.
  EXPECT_EQ(embedded->calls, std::vector<std::string>{});
  EXPECT_EQ(events(), std::vector<std::string>{});
}

TEST_F(CommandLayer, EachSessionCommandPerformsOneOperation) {
  auto embedded = add("embedded", ConnectionKind::embedded);
  // A second, inactive connection, needed to show below that an explicit id overrides the active
  // one.
  auto remote = add("r");
  ASSERT_TRUE(state.set_active("embedded"));
  struct Case {
    std::string command;
    Json args;
    std::string outcome;
    std::string call;
  };
  // The recorded new_session call gives the working directory, the model or "-", and the number of
  // skills. An empty directory therefore leaves two spaces, and a missing model reads the same as
  // none. Empty strings are passed on as they are.
  const std::vector<Case> cases{
      {"list_all_sessions", Json::object(), "ok []", "list_sessions"},
      {"create_session",
       {{"cwd", "/w"}, {"skills", Json::array()}},
       R"(ok "new \"id\"")",
       "new_session /w - 0"},
      {"create_session",
       {{"cwd", ""}, {"model", "m"}, {"skills", {"a", "b"}}, {"connectionId", nullptr}},
       R"(ok "new \"id\"")",
       "new_session  m 2"},
      {"activate_session", {{"id", "s"}, {"cwd", "/w"}}, "ok null", "load_session s /w"},
      {"switch_session_model",
       {{"sessionId", "s"}, {"provider", ""}, {"model", "m"}},
       "ok null",
       "set_model s  m"},
      {"get_session_messages",
       {{"id", "abc"}},
       R"(error "Invalid argument: invalid session id")",
       "get_session abc"},
      {"cancel_prompt", {{"sessionId", "s"}}, "ok null", "cancel s"},
      {"respond_permission",
       {{"toolCallId", "t"}, {"decision", "allow_always"}},
       "ok null",
       "respond_permission t allow_always"},
      {"get_connection_work_dir", Json::object(), R"(ok "/work/embedded")", "work_dir"},
  };
  for (const Case& c : cases) {
    // Cleared for each row so that the comparison below accepts exactly one call; an extra or
    // repeated operation would fail.
    embedded->calls.clear();
    EXPECT_EQ(outcome(c.command, c.args), c.outcome) << c.command;
    EXPECT_EQ(embedded->calls, std::vector<std::string>{c.call}) << c.command;
  }
  // An id reaches its connection whichever is active.
  EXPECT_EQ(outcome("delete_session", {{"id", "s"}, {"connectionId", "r"}}),
            R"(error "delete is not supported on remote connections yet")");
  EXPECT_EQ(remote->calls, std::vector<std::string>{"delete_session s"});
  EXPECT_EQ(events(), std::vector<std::string>{});
}

TEST_F(CommandLayer, ATurnsEventsInOrderThenDone) {
  auto remote = add("r");
  ASSERT_TRUE(state.set_active("r"));
  // The script covers both kinds of chunk and tool calls with and without a value. The quotes, the
  // newline and the accented letter test the escaping in the event text.
  remote->updates = {
      {StreamUpdate::Chunk{"hmm \"x\"", true}},
      {StreamUpdate::Chunk{"héllo\n", false}},
      {StreamUpdate::ToolCall{"call_1", "read_file", Json{{"path", "a.txt"}, {"n", 2}}}},
      {StreamUpdate::ToolCall{"call_2", "tool", std::nullopt}},
      {StreamUpdate::ToolUpdate{"call_1", "completed", Json("text")}},
      {StreamUpdate::ToolUpdate{"call_2", "unknown", std::nullopt}},
  };
  // The outcome has two layers: an error would mean a failed turn, while a text inside a success
  // is a notice about how the turn ended.
  remote->outcome =
      std::optional<std::string>("the response was cut off at the output token limit (max_tokens)");
  // An empty prompt is still sent when the argument is present, and the unknown key "x" in the
  // image is ignored.
  EXPECT_EQ(outcome("send_prompt",
                    {{"sessionId", "S 1"},
                     {"content", ""},
                     {"images", {{{"data", "AA"}, {"mime_type", "image/png"}, {"x", 1}}}}}),
            "ok null");
  // The recorded parts are the session id "S 1", the empty content and the number of images, hence
  // the two spaces before the 1.
  EXPECT_EQ(remote->calls, std::vector<std::string>{"prompt S 1  1"});
  // Every payload starts with these two ids in this order, so each expected event only adds its
  // own fields.
  const std::string ids = R"({"connection_id":"r","session_id":"S 1",)";
  // Missing input and output are written as null, not left out. The last literal uses the
  // delimiter ~ because its text contains )" and would otherwise end there.
  EXPECT_EQ(
      events(),
      (std::vector<std::string>{
          "stream:chunk " + ids + R"("text":"hmm \"x\"","is_thinking":true})",
          "stream:chunk " + ids + "\"text\":\"héllo\\n\",\"is_thinking\":false}",
          "stream:tool_call " + ids +
              R"("tool_call_id":"call_1","name":"read_file","input":{"path":"a.txt","n":2}})",
          "stream:tool_call " + ids + R"("tool_call_id":"call_2","name":"tool","input":null})",
          "stream:tool_update " + ids +
              R"("tool_call_id":"call_1","status":"completed","output":"text"})",
          "stream:tool_update " + ids +
              R"("tool_call_id":"call_2","status":"unknown","output":null})",
          "stream:done " + ids +
              R"~("notice":"the response was cut off at the output token limit (max_tokens)"})~",
      }));
}

TEST_F(CommandLayer, AFailedTurnAnswersAnObjectAndNoDone) {
  auto remote = add("r");
  // No connection is made active in this test, so the id has to be in the arguments.
  const Json args{
      {"sessionId", "s"}, {"content", "x"}, {"images", Json::array()}, {"connectionId", "r"}};
  struct Case {
    CoreError error;
    std::string answer;
  };
  // A locked session keeps its own kind with the pid and host, so a page can tell it apart. Other
  // errors become kind "other" with their full message, including the "Invalid argument: " prefix.
  const std::vector<Case> cases{
      {CoreError::session_locked("s", 4242, "host-a"),
       R"(error {"kind":"session_locked","pid":4242,"host":"host-a"})"},
      {CoreError::other(
           "session s not active — call activate_session first (or a prompt is already running)"),
       R"~(error {"kind":"other","message":"session s not active — call activate_session first (or a prompt is already running)"})~"},
      {CoreError::invalid_argument("bad"),
       R"(error {"kind":"other","message":"Invalid argument: bad"})"},
  };
  for (const Case& c : cases) {
    // Each failing turn first sends a chunk, so the failure comes after output has already gone
    // out. That chunk is not taken back.
    remote->updates = {{StreamUpdate::Chunk{"partial", false}}};
    remote->outcome = std::unexpected(c.error);
    EXPECT_EQ(outcome("send_prompt", args), c.answer);
  }
  // By now the sink holds the events of all three failed turns; anything but a chunk, above all a
  // done, would fail.
  for (const std::string& event : events())
    EXPECT_TRUE(event.starts_with("stream:chunk ")) << event;

  // A normal end: the notice key is present and null.
  remote->updates.clear();
  remote->outcome = std::optional<std::string>();
  EXPECT_EQ(outcome("send_prompt", args), "ok null");
  // The earlier chunks are still in the sink, so only the last event is looked at.
  EXPECT_EQ(events().back(), R"(stream:done {"connection_id":"r","session_id":"s","notice":null})");
}

TEST_F(CommandLayer, TheListIsEmbeddedThenTheFileInOrder) {
  // The command reads no arguments, so null works as well as an object; further down, an unknown
  // key is ignored.
  EXPECT_EQ(outcome("list_connections", nullptr), "ok []");
  add("embedded", ConnectionKind::embedded, "Local");
  ASSERT_TRUE(state.set_active("embedded"));
  add("b", ConnectionKind::remote_ws, "live b");
  add("unstored", ConnectionKind::remote_ws,
      "a");  // a live connection whose record was deleted by hand
  // The file holds an access token for "c" and two records with the id "b". The token must not
  // appear in the answer, and both records must.
  write_file(state.connections_path(),
             R"([{"id":"c","name":"Zed","url":"http://c","auth_token":"secret-c"},)"
             R"({"id":"b","name":"B","url":"http://b"},{"id":"b","name":"B2","url":"http://b2"}])");
  // The live "b" is paired with the first record of its id and supplies the name and address shown
  // there. The second record is listed from the file as disconnected. The embedded entry has no
  // url key, and isDefault marks the active connection.
  EXPECT_EQ(
      outcome("list_connections", {{"ignored", 1}}),
      "ok ["
      R"({"id":"embedded","name":"Local","kind":"embedded","canEditHostConfig":true,"supportsDelete":true,"status":"connected","isDefault":true},)"
      R"({"id":"c","name":"Zed","kind":"remote_ws","canEditHostConfig":false,"supportsDelete":false,"status":"disconnected","isDefault":false,"url":"http://c"},)"
      R"({"id":"b","name":"live b","kind":"remote_ws","canEditHostConfig":false,"supportsDelete":false,"status":"connected","isDefault":false,"url":"ws://127.0.0.1:1/b"},)"
      R"({"id":"b","name":"B2","kind":"remote_ws","canEditHostConfig":false,"supportsDelete":false,"status":"disconnected","isDefault":false,"url":"http://b2"}])");

  // A file that does not parse fails the list with the reader's text.
  write_file(state.connections_path(), R"([{"id":"c","name":"Zed"}])");
  // Columns count from 1, and the 24th character is the brace that closes the record, the point at
  // which url is known to be missing.
  EXPECT_EQ(outcome("list_connections", nullptr),
            R"(error "missing field `url` at line 1 column 24")");
}

TEST_F(CommandLayer, RemovingAndDisconnecting) {
  add("embedded", ConnectionKind::embedded, "Local");
  ASSERT_TRUE(state.set_active("embedded"));
  auto b = add("b");
  add("c");
  const std::filesystem::path file = state.connections_path();

  // Refusals change nothing, and no file appears.
  ASSERT_TRUE(state.set_active("c"));
  for (const std::string command : {"remove_connection", "disconnect_connection"}) {
    EXPECT_EQ(outcome(command, {{"id", "embedded"}}),
              R"(error "the embedded connection cannot be removed")");
    EXPECT_EQ(outcome(command, {{"id", "c"}}),
              R"(error "cannot remove the active connection — switch to another one first")");
  }
  // Both commands were refused twice without writing the list, so the file still does not exist.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(outcome("reconnect_connection", {{"id", "embedded"}}),
            R"(error "the embedded connection is always live")");
  // "b" is live but has no stored record, and it is still not found: reconnecting goes by the
  // file.
  EXPECT_EQ(outcome("reconnect_connection", {{"id", "b"}}), R"(error "connection 'b' not found")");

  // Unknown ids are no fault; remove writes the (empty) list.
  EXPECT_EQ(outcome("disconnect_connection", {{"id", "nobody"}}), "ok null");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(outcome("remove_connection", {{"id", "nobody"}}), "ok null");
  EXPECT_EQ(read_file(file), "[]");

  // set_active of a live connection opens nothing; the active one answers isDefault.
  EXPECT_EQ(
      outcome("set_active_connection", {{"id", "b"}}),
      R"(ok {"id":"b","name":"n","kind":"remote_ws","canEditHostConfig":false,"supportsDelete":false,"status":"connected","isDefault":true,"url":"ws://127.0.0.1:1/b"})");
  EXPECT_EQ(state.active_id(), "b");
  // The first 20 characters reach just past the id. The call also makes the embedded connection
  // active again, without which disconnecting "b" below would be refused.
  EXPECT_EQ(outcome("set_active_connection", {{"id", "embedded"}}).substr(0, 20),
            R"(ok {"id":"embedded",)");

  // Disconnect keeps the record, remove drops every record of the id; a
  // command that holds the connection keeps it.
  write_file(
      file,
      R"([{"id":"b","name":"B","url":"u"},{"id":"x","name":"X","url":"v"},{"id":"b","name":"B","url":"w"}])");
  EXPECT_EQ(outcome("disconnect_connection", {{"id", "b"}}), "ok null");
  // The registry has let go of the connection, while the test's own pointer still reaches it on
  // the next line.
  EXPECT_EQ(state.connection("b"), nullptr);
  EXPECT_EQ(b->id(), "b");
  EXPECT_EQ(load_connection_records(file)->size(), 3u);
  EXPECT_EQ(outcome("remove_connection", {{"id", "b"}}), "ok null");
  // The file is rewritten with two-space indents and no final newline, and the absent token is
  // left out instead of being written as null.
  EXPECT_EQ(read_file(file),
            "[\n  {\n    \"id\": \"x\",\n    \"name\": \"X\",\n    \"url\": \"v\"\n  }\n]");

  // A corrupt file: remove still takes the live connection out, then fails
  // with the reader's text and leaves the file as it was.
  write_file(file, "[{");
  // Only the start is compared, which leaves the parser's wording open.
  EXPECT_EQ(outcome("remove_connection", {{"id", "c"}}).substr(0, 6), "error ");
  EXPECT_EQ(state.active_id(), "embedded");
  EXPECT_EQ(read_file(file), "[{");
}

// A stored session's history is written as text straight from its records,
// never built as a value: the page must receive what the value would have
// written, byte for byte, with the text in every kind of item and header
// field. Texts that escape past the size hint grow the buffer instead.
TEST_F(CommandLayer, TheHistoryTextIsWhatItsValueWrites) {
  auto connection = add("c");
  const std::vector<std::string> texts = {
      "",
      "plain / text",
      "\"quoted\" \\ back",
      std::string("\x00\x01\b\t\n\x0b\f\r\x1f\x7f", 10),
      "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8 </script>",
      "a\xFF" "b \xE2\x82 \xC0\xAF",
      "\xED\xA0\x80 \xED\xBF\xBF",  // lone surrogates as bytes
      std::string(3000, '\x01') + std::string(3000, 'x'),
  };
  using B = ContentBlock;
  for (const std::string& text : texts) {
    // PrintToString makes control and invalid bytes readable in the trace, which the raw text
    // would not be.
    SCOPED_TRACE(testing::PrintToString(text));
    // The text goes into the model, title and skills, while the provider stays empty to cover
    // null. One time has a fraction of 5 ms and the other none, so both forms of a timestamp are
    // written.
    ConversationMeta meta{.id = Uuid::new_v4(),
                          .created_at = *UtcDateTime::from_unix(1'700'000'000, 5'000'000),
                          .updated_at = *UtcDateTime::from_unix(1'700'000'001, 0),
                          .model = text,
                          .provider = std::nullopt,
                          .title = text,
                          .skills = {text, "b"},
                          .context_usage = Usage{1, 2, 3, 4}};
    // Valid JSON with the text inside a string, for the case where a tool call's arguments can be
    // parsed. The calls below add escaped lone surrogates, text that is not JSON, and a bare null.
    const std::string arguments = json::write(Json{{"k", text}, {"n", {1, nullptr}}});
    // Each role appears, and each kind of block used here carries the text at least once. The tool
    // messages include one that holds no result, so that case is written as well.
    const Conversation conversation{
        std::move(meta),
        {{Role::system, {B::Text{text}}},
         {Role::user, {B::Text{text}, B::Image{text, "image/png"}, B::Text{"x"}}},
         {Role::user, {B::Image{"AAAA", text}}},
         {Role::assistant,
          {B::Thinking{text, "sig"}, B::RedactedThinking{text}, B::Text{text},
           B::ToolUse{text, text, arguments, std::nullopt},
           B::ToolUse{"c2", "n", R"({"s":"\ud800 \udfff \u0000"})", std::nullopt},
           B::ToolUse{"c3", "n", "not json: " + text, std::nullopt}, B::ToolUse{"c4", "n", "null", std::nullopt}}},
         {Role::tool, {B::ToolResult{text, text, text, true}}},
         {Role::tool, {B::Text{"no result"}}},
         {Role::tool, {B::ToolResult{"c2", "n", text, false}}}}};
    connection->history = conversation_to_history(conversation);
    Answer answer = call("get_session_messages", {{"id", "s"}, {"connectionId", "c"}});
    ASSERT_TRUE(answer);
    // Has to come before the comparison: std::get would throw on another alternative, and a value
    // could give equal text without the direct writer having run.
    ASSERT_TRUE(std::holds_alternative<JsonText>(*answer)) << "the history was built as a value";
    // The reference is converted afresh from the conversation and written as a value, so it does
    // not depend on what the command did with the connection's history.
    EXPECT_EQ(std::get<JsonText>(*answer).text, json::write(to_json_value(conversation_to_history(conversation))));
  }
}

// Answers are built as values straight from the records; their text must be
// exactly what the records' own JSON form writes.
TEST(AnswerValues, WriteLikeTheRecordsThemselves) {
  // Only the id and the two times are set, so every optional field is written in its empty form.
  SessionSummary bare{.id = "0b5f0000-0000-4000-8000-000000000001",
                      .created_at = "2025-03-01T09:05:07+00:00",
                      .updated_at = "2025-03-01T09:05:07.250+00:00"};
  // The same summary with the optional fields filled, including a quote and a letter outside
  // ASCII, so both forms go through the same comparison.
  SessionSummary full = bare;
  full.title = "t \"q\"";
  full.model = "m";
  full.provider = "p";
  full.skills = {"a", "é"};
  full.context_tokens = 100;
  // The messages differ in which fields are set: images, thinking without content, calls with and
  // without input, and a failed tool result. A field that one of the two writers skips or reorders
  // shows up in one of them.
  const SessionHistory history{
      full,
      {{.role = "user", .content = "hi", .images = {{"AAAA", "image/png"}}},
       {.role = "assistant", .thinking = "t"},
       {.role = "assistant",
        .tool_calls = {{"c1", "read", Json{{"path", "a"}}}, {"c2", "x", std::nullopt}}},
       {.role = "tool",
        .content = "",
        .tool_call_id = "c1",
        .tool_name = "read",
        .is_error = true}}};
  // Two separate routes to the same text are compared. Writing the record directly can fail, and
  // value() then throws, which fails the test.
  EXPECT_EQ(json::write(to_json_value(history)), json::write(history).value());
  EXPECT_EQ(json::write(to_json_value(std::vector{bare, full})),
            json::write(std::vector{bare, full}).value());
  // An empty list must come out as an array, not as null.
  EXPECT_EQ(json::write(to_json_value(std::vector<SessionSummary>{})), "[]");
  // Comparing the two writers would miss a change made to both, so this literal fixes the field
  // order and the nulls for missing fields.
  EXPECT_EQ(
      json::write(to_json_value(bare)),
      R"({"id":"0b5f0000-0000-4000-8000-000000000001","title":null,"created_at":"2025-03-01T09:05:07+00:00",)"
      R"("updated_at":"2025-03-01T09:05:07.250+00:00","model":null,"provider":null,"skills":[],)"
      R"("context_tokens":null})");
  // An optional field is left out when empty, as the text writer does.
  const ConnectionRecord record{"i", "n", "u", std::nullopt};
  EXPECT_EQ(json::write(to_json_value(record)), R"({"id":"i","name":"n","url":"u"})");
}

}  // namespace
}  // namespace tarnwick::commands
