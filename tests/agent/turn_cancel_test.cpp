// Cancelling a turn at each of its waits: before it starts, during the model
// stream, while permission requests are open and while tools run. Each time
// the turn ends with Cancelled, every unfinished call gets "Cancelled by
// user.", and nothing it started is left behind: no open request to the
// model or the user, no shell process group.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/turn_fixture.hpp"
#include "platform/child_groups.hpp"
#include "platform/unique_fd.hpp"
#include "support/collected.hpp"
#include "support/process_table.hpp"

namespace tarnwick::agent::testing {
namespace {

using Lines = std::vector<std::string>;

class TurnCancelTest : public TurnTest {
 protected:
  void TearDown() override {
    EXPECT_TRUE(platform::child_groups_for_testing().empty()) << "a command group stayed registered";
    EXPECT_TRUE(test::wait_until_no_children(5s)) << "a child or zombie was left behind";
    EXPECT_EQ(prompter_->open(), 0) << "a permission request was left open";
  }
};

TEST_F(TurnCancelTest, BeforeTheFirstIteration) {
  cancel_.cancel();
  script({OpenAiReply{.text = {"never"}}});
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, (TurnOutcome{std::nullopt, "", 0, TurnStop::Cancelled}));
  EXPECT_EQ(sink_.lines(), (Lines{"finished turn '' 0"}));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TurnCancelTest, DuringTheModelStream) {
  // The reply stops after its first piece and the connection stays open.
  const std::string full = OpenAiReply{.text = {"Hel"}}.sse();
  const std::string partial = full.substr(0, full.rfind("\n\n", full.find(R"("finish_reason":"stop")")) + 2);
  script({std::move(test::Reply::event_stream().send(partial).stall())});
  sink_.on_event = [this](const AgentEvent& event) {
    if (std::holds_alternative<AgentEvent::TextDelta>(event.value)) cancel_.cancel();
  };
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, (TurnOutcome{std::nullopt, "", 1, TurnStop::Cancelled}));
  // The delta already sent stays sent; nothing of the reply is appended.
  EXPECT_EQ(sink_.lines(), (Lines{"iteration 1", "text Hel", "finished turn '' 1"}));
  EXPECT_EQ(history_, (std::vector<Message>{user_text("Hi")}));
  // The request was abandoned: its connection is closed.
  EXPECT_TRUE(server_.wait_for_aborted_replies(1, 5s));
}

TEST_F(TurnCancelTest, WhilePermissionRequestsAreOpen) {
  prompter_->held = {"w1", "w2"};
  prompter_->on_ask = [this](const permission::PermissionRequest&) {
    if (prompter_->asked().size() == 2) cancel_.cancel();
  };
  script({OpenAiReply{.calls = {{"w1", "write_file", R"({"path":"a.txt","content":"a"})"},
                                {"w2", "write_file", R"({"path":"b.txt","content":"b"})"}},
                      .finish = "tool_calls"}});
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stop, TurnStop::Cancelled);
  EXPECT_EQ(outcome->iterations, 1u);
  EXPECT_EQ(sink_.lines(),
            (Lines{"iteration 1", "message assistant", "usage 100/10",
                   R"(started w1 write_file {"path":"a.txt","content":"a"})",
                   R"(started w2 write_file {"path":"b.txt","content":"b"})", "finished w1 error: Cancelled by user.",
                   "message tool w1 error", "finished w2 error: Cancelled by user.", "message tool w2 error",
                   "finished turn '' 1"}));
  EXPECT_FALSE(fs::exists(work_ / "a.txt"));
  EXPECT_FALSE(fs::exists(work_ / "b.txt"));
  EXPECT_EQ(server_.requests().size(), 1u);
  ASSERT_EQ(history_.size(), 4u);
  EXPECT_EQ(history_[3], (Message{Role::tool, {ContentBlock::ToolResult{"w2", "write_file", "Cancelled by user.", true}}}));
}

TEST_F(TurnCancelTest, WhileToolsRunTheShellGroupDies) {
  // The command says through a FIFO when its background child runs, so that
  // the whole group, not only the shell, has to be killed; the turn is
  // cancelled once that is said and the quick call has finished.
  const fs::path ready = work_ / "ready";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  const std::string command = "sleep 1000 & echo started > " + ready.string() + "; sleep 1000";
  // Opened before the turn, so that the writer opened below after the turn
  // always meets a reader and ends the canceller's wait.
  const platform::UniqueFd said(::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(said.valid());
  test::Collected<std::string> ends;  // "quick" once that call has finished, "turn" once the turn has
  sink_.on_event = [&ends](const AgentEvent& event) {
    const auto* finished = std::get_if<AgentEvent::ToolCallFinished>(&event.value);
    if (finished != nullptr && finished->id == "quick") ends.add("quick");
  };
  pid_t group = 0;
  std::thread canceller([&] {
    pollfd readable{said.get(), POLLIN, 0};
    if (::poll(&readable, 1, 60'000) != 1) ADD_FAILURE() << "waited 60 s for the command to say its child runs";
    auto groups = platform::child_groups_for_testing();
    if (!groups.empty()) group = groups.front();
    ends.wait_for(1, "the quick call, or the turn, to end");
    cancel_.cancel();
  });
  script({OpenAiReply{.calls = {{"long", "execute_command", nlohmann::json({{"command", command}}).dump()},
                                {"quick", "list_dir", "{}"}},
                      .finish = "tool_calls"}});
  auto outcome = run();
  // A turn that ended without running the command leaves no waiter behind.
  ends.add("turn");
  if (const int writer = ::open(ready.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0) ::close(writer);
  canceller.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stop, TurnStop::Cancelled);
  ASSERT_GT(group, 0);
  EXPECT_TRUE(test::wait_until_group_gone(group, 5s)) << "process group " << group << " still has members";

  Lines lines = sink_.lines();
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_TRUE(lines[5].starts_with("finished quick: ")) << lines[5];  // finished before the cancellation
  lines[5] = "finished quick";
  EXPECT_EQ(lines, (Lines{"iteration 1", "message assistant", "usage 100/10",
                          "started long execute_command " + nlohmann::json({{"command", command}}).dump(),
                          "started quick list_dir {}", "finished quick", "finished long error: Cancelled by user.",
                          "message tool long error", "message tool quick", "finished turn '' 1"}));
}

}  // namespace
}  // namespace tarnwick::agent::testing
