// Whole prompt turns: a runtime built against a loopback provider, the real
// tools, the real store and a real MCP server; the session's files after
// each turn, the lease and turn lock on every way out.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "mcp/mcp_peers.hpp"
#include "prompt_turn/driver_fixture.hpp"
#include "prompt_turn/fake_client_link.hpp"
#include "prompt_turn/prompt_turn.hpp"
#include "prompt_turn/spawned.hpp"
#include "prompt_turn/unappendable.hpp"
#include "runtime/race.hpp"
#include "session/host_identity.hpp"
#include "session/lease.hpp"
#include "session/store.hpp"

namespace tarnwick::prompt_turn {
namespace {

using namespace std::chrono_literals;
using test::Json;

// Runs complete turns through handle_prompt, then checks the stop reason or error, the stored
// conversation, the provider's requests, and that the lock file and turn lock are gone. prompt()
// wraps a text with user_prompt, converts it with prompt_to_message_parts and blocks the test
// thread until the turn ends. Scripts run while the turn waits for its reply, so that is where
// tests step in with a second prompt, a rival process or a cancellation.
Json user_prompt(const std::string& text) { return Json::array({{{"type", "text"}, {"text", text}}}); }

class DriverTest : public ::testing::Test, public test::DriverFixture {
 protected:
  explicit DriverTest(std::map<std::string, McpServerConfig> servers = {}) : DriverFixture(std::move(servers)) {}

  Result<std::string> prompt_blocks(const std::string& session_id, const nlohmann::json& blocks) {
    // The conversion's result goes in unopened, error included, so a rejected block comes back as
    // handle_prompt's own error.
    return runtime_.block_on(handle_prompt(prompt_to_message_parts(blocks), session_id, state_, link_));
  }
  Result<std::string> prompt(const std::string& session_id, const std::string& text) {
    // user_prompt builds ordered JSON while the conversion takes the plain type; dumping and
    // parsing again bridges the two.
    return prompt_blocks(session_id, nlohmann::json::parse(user_prompt(text).dump()));
  }

  Uuid uuid(const std::string& id) const { return Uuid::parse(id).value(); }
  std::filesystem::path lock_file(const std::string& id) const {
    return session::session_file_path(history_dir(), uuid(id), ".lock");
  }
  Conversation stored(const std::string& id) const {
    auto loaded = session::load_conversation(history_dir(), uuid(id));
    // A function that returns a value cannot use ASSERT. A failed load marks the test failed and
    // yields an empty conversation, so callers assert the message count before they index.
    EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
    return loaded.value_or(Conversation{});
  }
  // The session's turn lock is free (it is taken and let go at once).
  bool turn_lock_free(const std::string& id) {
    // The guard lets go when the function returns, so the check leaves the lock as it found it.
    auto guard = state_->session(id)->turn_lock->try_lock();
    return guard.owns_lock();
  }

  std::shared_ptr<test::FakeClientLink> link_ = std::make_shared<test::FakeClientLink>();
};

class WholeTurnTest : public DriverTest {
 protected:
  WholeTurnTest() : DriverTest(servers()) {}
  // Static because it is called to make the base class's argument, before the object exists.
  static std::map<std::string, McpServerConfig> servers() {
    // Without the peers the runtime is built with no MCP server, so that construction can succeed
    // and SetUp can report the reason.
    if (mcp::testing::peers_unavailable()) return {};
    return {{"everything", mcp::testing::everything_stdio()}};
  }
  void SetUp() override {
    // Missing peers count as a failure, not a skip, and a fatal failure in SetUp keeps the test
    // body from running.
    if (auto why = mcp::testing::peers_unavailable()) GTEST_FAIL() << *why;
  }
};

// One turn with a built-in tool and an MCP tool; meanwhile a second prompt
// on the session and another process's lease attempt are both refused.
TEST_F(WholeTurnTest, RunsToolsRecordsTheTurnAndHoldsTheSessionMeanwhile) {
  const std::string id = add_session();
  // Filled on the server's thread while the turn waits for its reply.
  std::mutex seen_mutex;
  std::optional<Result<std::string>> second_prompt;
  std::string other_process;
  set_script([&](const Json& body) {
    // The turn's second model call carries the tool results and gets the final answer; the code
    // below serves the first call only.
    if (test::has_tool_result(body)) return test::streamed_reply("all done");
    // The outer turn cannot end before this script returns, so the session is certainly busy while
    // the second prompt and the rival process try it.
    auto second = runtime_.block_on(
        handle_prompt(prompt_to_message_parts(nlohmann::json::parse(user_prompt("again").dump())), id, state_, link_));
    test::Spawned racer(test::helper_program("tw_prompt_turn_lease_racer"), {history_dir().string(), id});
    racer.write_line("go");
    std::string outcome = racer.read_line();
    racer.close_input();
    racer.stop(0);
    // Taken only for the hand-over, after the slow work is done.
    std::lock_guard lock(seen_mutex);
    second_prompt = std::move(second);
    other_process = std::move(outcome);
    return test::streamed_reply("Let me look.", {{"call_1", "read_file", R"({"path": "a.txt"})"},
                                                 {"call_2", "everything__echo", R"({"message": "hello"})"}});
  });

  auto result = prompt(id, "Read a.txt and echo hello");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, "end_turn");

  std::lock_guard lock(seen_mutex);
  ASSERT_TRUE(second_prompt.has_value());
  ASSERT_FALSE(second_prompt->has_value());
  EXPECT_TRUE(second_prompt->error().is(CoreError::Kind::SessionBusy)) << second_prompt->error().debug();
  // The rival names the holder it met: the pid and host of this test process, which runs the outer
  // turn.
  EXPECT_EQ(other_process, "locked " + std::to_string(::getpid()) + " " + session::host_identity().host);

  // The files hold the whole turn, in order.
  const Conversation conversation = stored(id);
  const std::vector<Message>& messages = conversation.messages;
  // User text, the assistant's message with both calls, one message per tool result, and the final
  // answer. The refused second prompt added nothing.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0], (Message{Role::user, {ContentBlock::Text{"Read a.txt and echo hello"}}}));
  EXPECT_EQ(messages[1].role, Role::assistant);
  std::vector<std::string> called;
  for (const auto& block : messages[1].content) {
    if (auto* use = std::get_if<ContentBlock::ToolUse>(&block.value)) called.push_back(use->id + " " + use->name);
  }
  EXPECT_EQ(called, (std::vector<std::string>{"call_1 read_file", "call_2 everything__echo"}));
  // Results are stored in the order of the calls, even though the calls may finish in either
  // order.
  const auto& read = std::get<ContentBlock::ToolResult>(messages[2].content.at(0).value);
  EXPECT_EQ(read.tool_call_id, "call_1");
  EXPECT_NE(read.content.find("alpha line"), std::string::npos) << read.content;
  EXPECT_FALSE(read.is_error);
  const auto& echo = std::get<ContentBlock::ToolResult>(messages[3].content.at(0).value);
  EXPECT_EQ(echo.tool_call_id, "call_2");
  EXPECT_NE(echo.content.find("hello"), std::string::npos) << echo.content;
  EXPECT_FALSE(echo.is_error);
  EXPECT_EQ(messages[4].role, Role::assistant);
  EXPECT_EQ(messages[4].content, (std::vector<ContentBlock>{ContentBlock::Text{"all done"}}));

  const ConversationMeta& meta = conversation.meta;
  EXPECT_EQ(meta.id, uuid(id));
  EXPECT_EQ(meta.model, "small");
  EXPECT_EQ(meta.provider, "local");
  EXPECT_EQ(meta.cwd, std::filesystem::path(state_->work_dir));
  EXPECT_EQ(meta.title, "Read a.txt and echo hello");
  ASSERT_TRUE(meta.context_usage.has_value());
  // Both model calls report 120 prompt tokens, so 120 here means the usage is that of one call; a
  // sum would give 240.
  EXPECT_EQ(meta.context_usage->input_tokens, 120u);

  // What the client was shown.
  std::vector<std::string> shown;
  for (const auto& sent : link_->sent()) {
    using Event = agent::AgentEvent;
    if (const auto* text = std::get_if<Event::TextDelta>(&sent.event.value)) {
      shown.push_back("text " + text->text);
    } else if (const auto* call = std::get_if<Event::ToolCallStarted>(&sent.event.value)) {
      shown.push_back("tool_call " + call->id + " " + call->name);
    } else if (const auto* result = std::get_if<Event::ToolCallFinished>(&sent.event.value)) {
      shown.push_back("tool_call_update " + result->id + (result->is_error ? " failed" : " completed"));
    }
  }
  const std::vector<std::string> expected_shown = {
      "text Let me look.",
      "tool_call call_1 read_file",
      "tool_call call_2 everything__echo",
  };
  // Three opening events, two finished calls and at least one piece of final text. The iterator
  // ranges below would run past the end of a shorter list.
  ASSERT_GE(shown.size(), 6u) << ::testing::PrintToString(shown);
  EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 3), expected_shown);
  // The two calls may finish in either order, so their updates are sorted before the comparison.
  std::vector<std::string> finished(shown.begin() + 3, shown.begin() + 5);
  std::sort(finished.begin(), finished.end());
  EXPECT_EQ(finished, (std::vector<std::string>{"tool_call_update call_1 completed", "tool_call_update call_2 completed"}));
  EXPECT_EQ(shown.back(), "text all done");
  EXPECT_EQ(link_->asked().size(), 2u);

  EXPECT_FALSE(std::filesystem::exists(lock_file(id)));
  EXPECT_TRUE(turn_lock_free(id));

  // The next prompt continues the stored conversation.
  set_script([](const Json&) { return test::streamed_reply("second answer"); });
  ASSERT_EQ(prompt(id, "And now?").value_or("failed"), "end_turn");
  // The five messages of the first turn plus the new question and its answer.
  EXPECT_EQ(stored(id).messages.size(), 7u);
  // One system message and the seven stored messages, less the answer, which did not exist when
  // the request was sent: 7 in all.
  EXPECT_EQ(request_bodies().back()["messages"].size(), 1u + 7u - 1u) << "system message and the history";
}

TEST_F(DriverTest, FailuresBeforeTheTurnReplyAndLeaveNothingHeld) {
  const std::string id = add_session();
  const std::string self_host = session::host_identity().host;

  auto invalid = prompt("not-a-uuid", "hi");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().display(), "Invalid argument: invalid session id format");

  // Well formed but never added to the sessions, so it passes the format check and fails the
  // lookup.
  auto unknown = prompt(Uuid::new_v4().to_string(), "hi");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().is(CoreError::Kind::NotFound));
  EXPECT_TRUE(unknown.error().display().starts_with("session not found: "));

  auto audio = prompt_blocks(id, nlohmann::json::parse(R"([{"type": "text", "text": "a"}, {"type": "audio", "data": "", "mimeType": "audio/wav"}])"));
  ASSERT_FALSE(audio.has_value());
  EXPECT_EQ(audio.error().display(), "Invalid argument: audio prompt content is not supported");

  {
    // Holds the turn lock on the test's own thread, so the prompt has to be refused at once;
    // waiting for the lock would hang the test. The guard ends with this block, which frees the
    // session for the next attempts.
    auto held = state_->session(id)->turn_lock->try_lock();
    auto busy = prompt(id, "hi");
    ASSERT_FALSE(busy.has_value());
    EXPECT_TRUE(busy.error().is(CoreError::Kind::SessionBusy));
  }

  // Another live process of this host holds the lease.
  const auto parent = static_cast<std::uint32_t>(::getppid());
  // The parent process outlives this test and has another pid, so the lease names a living holder
  // other than this process and cannot be taken over as a dead one's.
  const std::string foreign =
      session::LeaseInfo{parent, self_host, now_utc(), session::host_identity().process_start}.to_json();
  std::ofstream(lock_file(id)) << foreign;
  auto locked = prompt(id, "hi");
  ASSERT_FALSE(locked.has_value());
  EXPECT_TRUE(locked.error().is(CoreError::Kind::SessionLocked));
  EXPECT_EQ(locked.error().pid(), parent);
  // The refused turn leaves the other holder's lease in place, so the test has to remove it, or
  // the next prompt would be locked out too.
  std::filesystem::remove(lock_file(id));

  // An unreadable system.md fails after the lease was taken.
  std::filesystem::create_directories(state_->system_md_path);
  // A directory now stands at the path, so it exists but cannot be read as a file. That is an
  // error, unlike an absent file, which gives the default identity.
  auto unreadable = prompt(id, "hi");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().is(CoreError::Kind::IoError)) << unreadable.error().debug();
  std::filesystem::remove(state_->system_md_path);

  // None of the six refused prompts got as far as a model call.
  EXPECT_TRUE(server().requests().empty()) << "no turn ran";
  EXPECT_FALSE(std::filesystem::exists(lock_file(id)));
  EXPECT_TRUE(turn_lock_free(id));

  // And the session still works, with the default identity.
  ASSERT_EQ(prompt(id, "hi").value_or("failed"), "end_turn");
  // The identity is looked for in the dumped message, so the check does not depend on how its
  // content is structured.
  const Json first = request_bodies().at(0)["messages"][0];
  EXPECT_EQ(first["role"], "system");
  EXPECT_NE(first.dump().find("You are Tarnwick, a multipurpose, multiprovider LLM agent."), std::string::npos);
}

TEST_F(DriverTest, AMessageFileThatRefusesAppendsIsRewrittenFromMemory) {
  const std::string id = add_session();
  set_script([](const Json& body) {
    if (test::has_tool_result(body)) return test::streamed_reply("listed");
    return test::streamed_reply("", {{"c1", "list_dir", R"({"path": "."})"}});
  });
  ASSERT_EQ(prompt(id, "first").value_or("failed"), "end_turn");
  // User text, tool call, tool result and answer.
  ASSERT_EQ(stored(id).messages.size(), 4u);

  const auto file = session::session_file_path(history_dir(), uuid(id), ".jsonl");
  ASSERT_TRUE(test::make_unappendable(file));
  // The failed append does not fail the turn: the client still gets the normal stop reason.
  ASSERT_EQ(prompt(id, "second").value_or("failed"), "end_turn");

  const Conversation conversation = stored(id);
  // The second turn's history already holds a tool result: a plain answer.
  ASSERT_EQ(conversation.messages.size(), 6u);
  // Index 4 follows the four messages of the first turn, so the rewrite kept the old history and
  // did not store just the new turn.
  EXPECT_EQ(conversation.messages[4], (Message{Role::user, {ContentBlock::Text{"second"}}}));
  EXPECT_EQ(conversation.messages[5].content, (std::vector<ContentBlock>{ContentBlock::Text{"listed"}}));
  // symlink_status does not follow links, so a link left at this path would fail the check even if
  // it led to a regular file.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
  EXPECT_FALSE(std::filesystem::exists(lock_file(id)));
}

TEST_F(DriverTest, StopsMapToStopReasons) {
  struct Case {
    const char* name;
    std::function<::tarnwick::test::Reply(const Json&)> script;
    const char* stop;
  };
  // An empty text sends no content chunk, yet the turn still ends normally. The last script
  // ignores tool results and asks for a tool each time, so only the limit of 5 iterations in the
  // fixture's config ends that turn.
  const Case cases[] = {
      {"no text", [](const Json&) { return test::streamed_reply(""); }, "end_turn"},
      {"output limit", [](const Json&) { return test::streamed_reply("cut", {}, "length"); }, "max_tokens"},
      {"refusal", [](const Json&) { return test::streamed_reply("no", {}, "content_filter"); }, "refusal"},
      {"iteration limit",
       [](const Json&) { return test::streamed_reply("", {{"c", "list_dir", R"({"path": "."})"}}); },
       "max_turn_requests"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case, so that no history carries over from the one before.
    const std::string id = add_session();
    set_script(c.script);
    // An error becomes "failed", which matches none of the stop reasons and so fails the
    // comparison.
    EXPECT_EQ(prompt(id, "go").value_or("failed"), c.stop);
    EXPECT_FALSE(std::filesystem::exists(lock_file(id)));
  }
}

TEST_F(DriverTest, ArchitectModeOffersOnlyReadOnlyToolsAndNoDelegation) {
  const std::string id = add_session(/*architect=*/true);
  // No script is set, so the fixture answers "ok" and the turn makes exactly one request.
  ASSERT_EQ(prompt(id, "plan").value_or("failed"), "end_turn");
  const std::vector<Json> bodies = request_bodies();
  std::vector<std::string> offered;
  for (const auto& tool : bodies.at(0)["tools"]) offered.push_back(tool["function"]["name"]);
  // Compares the order as well as the names.
  EXPECT_EQ(offered, read_only_tool_names(*state_->tools));
  EXPECT_EQ(std::ranges::find(offered, "delegate_task"), offered.end());
  EXPECT_NE(std::ranges::find(offered, "read_file"), offered.end());
  EXPECT_EQ(std::ranges::find(offered, "write_file"), offered.end());

  const std::string code = add_session();
  ASSERT_EQ(prompt(code, "build").value_or("failed"), "end_turn");
  const std::vector<Json> both = request_bodies();
  std::vector<std::string> all;
  // Index 0 is the architect turn's request and index 1 this one's, which holds because each turn
  // made a single model call.
  for (const auto& tool : both.at(1)["tools"]) all.push_back(tool["function"]["name"]);
  EXPECT_NE(std::ranges::find(all, "delegate_task"), all.end());
  EXPECT_NE(std::ranges::find(all, "write_file"), all.end());
}

// A turn cancelled through the session's token replies "cancelled"; one whose
// coroutine is abandoned mid-turn still lets go of the lease and turn lock.
TEST_F(DriverTest, CancelledOrAbandonedTurnsLeaveNothingHeld) {
  const std::string id = add_session();
  // The turn is waiting for its reply once the model call arrives.
  std::mutex mutex;
  std::condition_variable called;
  int calls = 0;
  runtime::CancellationToken abandon;  // the awaiting side gives up
  set_script([&](const Json&) {
    // All under the lock: once the test thread has taken it, this server
    // thread is done with the token and the condition variable, which the
    // test then replaces or destroys.
    std::lock_guard lock(mutex);
    // In the first half nothing waits on this token, but it is cancelled all the same, which is
    // why the second half needs a new one.
    abandon.cancel();
    ++calls;
    called.notify_all();
    // The reply stays open without an end, so the turn keeps waiting until something cancels it.
    return ::tarnwick::test::Reply::event_stream().stall();
  });

  std::optional<Result<std::string>> result;
  auto run = [&]() -> boost::asio::awaitable<void> {
    result = co_await handle_prompt(prompt_to_message_parts(nlohmann::json::parse(user_prompt("wait").dump())), id,
                                    state_, link_);
  };
  // block_on occupies its thread until the turn ends, so the turn gets a thread of its own and the
  // test thread is free to cancel it.
  std::thread driver([&] { runtime_.block_on(run()); });
  {
    std::unique_lock lock(mutex);
    // The predicate covers a call that arrived before the wait began. The failure is not fatal on
    // purpose: returning here would destroy a thread that is still joinable, which ends the whole
    // process.
    if (!called.wait_for(lock, 60s, [&] { return calls > 0; }))
      ADD_FAILURE() << "waited 60 s for the turn's call to the model";
  }
  // Shows that the lease is held in mid-turn, which gives meaning to the later check that it is
  // gone.
  EXPECT_TRUE(std::filesystem::exists(lock_file(id)));
  // The coroutine reaches its captures through the temporary lambda, which lives until the end of
  // this statement; block_on finishes within it. The session is looked up and cancelled with
  // sessions_lock held.
  runtime_.block_on([&]() -> boost::asio::awaitable<void> {
    auto guard = co_await state_->sessions_lock.lock();
    state_->session(id)->cancel_token.cancel();
  }());
  // The driver thread writes result, so it is read only after the join.
  driver.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->value_or("failed"), "cancelled");
  EXPECT_FALSE(std::filesystem::exists(lock_file(id)));
  EXPECT_TRUE(turn_lock_free(id));
  EXPECT_EQ(stored(id).messages.size(), 1u) << "the user message stays; the lost reply is not stored";

  // Abandoned: the awaiting side gives up while the turn waits for its reply
  // (the turn's coroutine is cancelled at its current wait).
  {
    std::lock_guard lock(mutex);
    calls = 0;
    // With the old, already cancelled token the wait below could give up before the turn reached
    // the model.
    abandon = runtime::CancellationToken();
  }
  auto abandoned = runtime_.block_on(runtime::until_cancelled(
      abandon, handle_prompt(prompt_to_message_parts(nlohmann::json::parse(user_prompt("wait more").dump())), id,
                             state_, link_)));
  // Empty means the wait was cancelled, so there is no stop reason to compare.
  EXPECT_FALSE(abandoned.has_value());
  {
    std::lock_guard lock(mutex);
    // The turn did reach the model, so it was abandoned in mid-turn, and the earlier cancellation
    // of this session did not stop the new turn.
    EXPECT_EQ(calls, 1);
  }
  EXPECT_FALSE(std::filesystem::exists(lock_file(id)));
  EXPECT_TRUE(turn_lock_free(id));
  EXPECT_TRUE(session::load_conversation(history_dir(), uuid(id)).has_value());
}

// A turn abandoned mid-way (its connection ended and cancelled it) still
// gets its closing save: here the appends failed, so the conversation is
// rewritten from memory with every message the turn had.
TEST_F(DriverTest, AnAbandonedTurnStillGetsItsClosingSave) {
  const std::string id = add_session();
  // The default "ok" reply uses no tool, so has_tool_result is still false when the second turn
  // makes its first call.
  ASSERT_EQ(prompt(id, "first").value_or("failed"), "end_turn");
  ASSERT_EQ(stored(id).messages.size(), 2u);
  const auto file = session::session_file_path(history_dir(), uuid(id), ".jsonl");
  // Has to come after the first turn, which creates the message file, and before the second, whose
  // appends are meant to fail.
  ASSERT_TRUE(test::make_unappendable(file));
  runtime::CancellationToken connection_ended;
  set_script([&](const Json& body) {
    if (!test::has_tool_result(body)) return test::streamed_reply("", {{"c1", "list_dir", R"({"path": "."})"}});
    // Reached on the second turn's follow-up call, when the tool result is already in the turn's
    // memory but could not be appended to the file.
    connection_ended.cancel();
    return ::tarnwick::test::Reply::event_stream().stall();
  });
  auto abandoned = runtime_.block_on(runtime::until_cancelled(
      connection_ended,
      handle_prompt(prompt_to_message_parts(nlohmann::json::parse(user_prompt("second").dump())), id, state_,
                    link_)));
  EXPECT_FALSE(abandoned.has_value());
  const Conversation conversation = stored(id);
  // Two messages from the first turn, then the user text, the tool call and its result. The
  // stalled reply adds none.
  ASSERT_EQ(conversation.messages.size(), 5u);
  EXPECT_EQ(conversation.messages[2], (Message{Role::user, {ContentBlock::Text{"second"}}}));
  EXPECT_EQ(conversation.messages[4].role, Role::tool);
  EXPECT_FALSE(std::filesystem::exists(lock_file(id)));
  EXPECT_TRUE(turn_lock_free(id));
}

}  // namespace
}  // namespace tarnwick::prompt_turn
