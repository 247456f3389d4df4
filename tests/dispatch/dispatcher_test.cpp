/*
 * Drives a Dispatcher through a small command table whose handlers return, fail, throw or wait on
 * a gate the test holds. An accepted invoke() hands its Answer to a responder later, so most
 * results are collected with a tag and waited for by count. A closed gate makes the order of
 * answers certain without sleeping. The gates are globals because the handlers are plain
 * functions: a test sets one before invoking its command, and clears the asynchronous one only
 * after shutdown().
 */
#include "dispatch/dispatcher.hpp"

#include <future>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "connection/event_sink.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "support/collected.hpp"

namespace tarnwick::dispatch {
namespace {

namespace asio = boost::asio;
using commands::Answer;
using commands::Json;

// What the test table's commands wait on, set by each test.
std::shared_future<void> g_sync_gate;
std::optional<runtime::Receiver<bool>> g_async_gate;

Answer echo(commands::Context, const Json& args) { return args; }
Answer fails(commands::Context, const Json&) { return std::unexpected(Json("it failed")); }
Answer throws(commands::Context, const Json&) { throw std::runtime_error("a bug"); }
Answer gated_sync(commands::Context, const Json& args) {
  g_sync_gate.wait();
  return args;
}
// Takes args by value, unlike the synchronous handlers: the coroutine is suspended at recv() and
// may outlive the caller's object, so its frame needs its own copy.
asio::awaitable<Answer> gated_async(commands::Context, Json args) {
  co_await g_async_gate->recv();
  co_return args;
}
asio::awaitable<Answer> object_error(commands::Context, Json) {
  co_return std::unexpected(Json{{"kind", "other"}, {"message", "m"}});
}

// Each row fills one of the two handler columns, synchronous first and asynchronous second, and
// leaves the other null.
const commands::Command kTable[] = {
    {"echo", echo, nullptr},          {"fails", fails, nullptr},
    {"throws", throws, nullptr},      {"gated_sync", gated_sync, nullptr},
    {"gated_async", nullptr, gated_async}, {"object_error", nullptr, object_error},
};

const commands::Command* find_in_table(std::string_view name) {
  for (const auto& command : kTable)
    if (command.name == name) return &command;
  return nullptr;
}

class NoEvents final : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

// Answers in the order they arrive, each tagged with its request.
class Answers {
 public:
  Responder responder(std::string tag) {
    // The lambda keeps this, so Answers has to outlive the commands given such a responder; the
    // fixture's destructor sees to that.
    return [this, tag](Answer answer) { got_.add({tag, std::move(answer)}); };
  }
  std::vector<std::pair<std::string, Answer>> wait_for(std::size_t count, std::string_view what) {
    return got_.wait_for(count, what);
  }

 private:
  test::Collected<std::pair<std::string, Answer>> got_;
};

struct DispatcherTest : ::testing::Test {
  runtime::Runtime runtime{2};
  AppState state{"/nonexistent/config.toml", "/nonexistent/workspace", "/nonexistent/connections.json"};
  NoEvents events;
  Dispatcher dispatcher{commands::Context{state, events}, runtime.executor(), find_in_table};
  Answers answers;

  // Runs before any member is destroyed, so commands still in flight end while answers, events and
  // state exist. Some tests have already shut down by then, so shutdown() must bear a second call.
  ~DispatcherTest() override { runtime.block_on(dispatcher.shutdown()); }
};

TEST_F(DispatcherTest, NamesMatchWholeAndByteForByte) {
  for (std::string_view name : {"Echo", "ech", "echo ", "echoo", ""}) {
    bool called = false;
    // False means that no command has this name and the responder was left uncalled, so answering
    // the request falls to the caller.
    EXPECT_FALSE(dispatcher.invoke(name, Json::object(), [&](Answer) { called = true; })) << name;
    EXPECT_FALSE(called);
  }
  EXPECT_EQ(Dispatcher::not_found_text("Echo"), "Command Echo not found");
}

TEST_F(DispatcherTest, ResultsFailuresAndBugsAreAnswersOfTheirOwnRequest) {
  ASSERT_TRUE(dispatcher.invoke("echo", Json{{"a", 1}}, answers.responder("echo")));
  ASSERT_TRUE(dispatcher.invoke("fails", Json::object(), answers.responder("fails")));
  ASSERT_TRUE(dispatcher.invoke("throws", Json::object(), answers.responder("throws")));
  ASSERT_TRUE(dispatcher.invoke("object_error", Json::object(), answers.responder("object_error")));
  auto got = answers.wait_for(4, "the answers of the four requests");
  // One of the four commands is asynchronous and the others are not, so arrival order is not
  // fixed; looking up by tag makes it irrelevant.
  std::map<std::string, Answer> by_tag(got.begin(), got.end());
  EXPECT_EQ(by_tag.at("echo"), Answer(Json{{"a", 1}}));
  EXPECT_EQ(by_tag.at("fails"), Answer(std::unexpected(Json("it failed"))));
  // The exception becomes an error built from the command's name and what(), while the error
  // returned by fails passes unchanged.
  EXPECT_EQ(by_tag.at("throws"), Answer(std::unexpected(Json("command throws failed: a bug"))));
  EXPECT_EQ(by_tag.at("object_error").error(), (Json{{"kind", "other"}, {"message", "m"}}));
}

// A synchronous command that takes long (a large workspace) holds neither the
// caller nor asynchronous commands, and the synchronous ones keep their order.
TEST_F(DispatcherTest, SynchronousCommandsRunInOrderOffTheCallersThread) {
  std::promise<void> open_gate;
  g_sync_gate = open_gate.get_future().share();
  ASSERT_TRUE(dispatcher.invoke("gated_sync", Json(1), answers.responder("first")));
  ASSERT_TRUE(dispatcher.invoke("echo", Json(2), answers.responder("second")));
  ASSERT_TRUE(dispatcher.invoke("object_error", Json::object(), answers.responder("async")));
  // invoke returned; the gate still holds
  EXPECT_EQ(answers.wait_for(1, "the asynchronous answer while the gate holds").at(0).first, "async");
  open_gate.set_value();
  // The count covers answers since the start of the test: the asynchronous one is index 0, which
  // leaves 1 and 2 for the synchronous pair.
  auto got = answers.wait_for(3, "both synchronous answers once the gate opened");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].first, "first");
  EXPECT_EQ(got[2].first, "second");
}

TEST_F(DispatcherTest, ALaterSynchronousCommandIsAnsweredWhileAsynchronousOnesRun) {
  auto [release, gate] = runtime::unbounded_channel<bool>();
  g_async_gate.emplace(std::move(gate));
  ASSERT_TRUE(dispatcher.invoke("gated_async", Json("prompt"), answers.responder("prompt")));
  ASSERT_TRUE(dispatcher.invoke("echo", Json("config"), answers.responder("read_config")));
  EXPECT_EQ(answers.wait_for(1, "the synchronous answer while the prompt runs").at(0).first, "read_config");
  release.send(true);
  EXPECT_EQ(answers.wait_for(2, "the prompt's answer once released").at(1),
            (std::pair<std::string, Answer>("prompt", Json("prompt"))));
  runtime.block_on(dispatcher.shutdown());
  g_async_gate.reset();
}

TEST_F(DispatcherTest, ShutdownCancelsRunningCommandsWithoutAnswering) {
  // release stays in scope and sends nothing, so the command cannot finish by itself and it takes
  // shutdown() to end it.
  auto [release, gate] = runtime::unbounded_channel<bool>();
  g_async_gate.emplace(std::move(gate));
  bool answered = false;
  ASSERT_TRUE(dispatcher.invoke("gated_async", Json::object(), [&](Answer) { answered = true; }));
  runtime.block_on(dispatcher.shutdown());
  EXPECT_FALSE(answered);
  g_async_gate.reset();
}

}  // namespace
}  // namespace tarnwick::dispatch
