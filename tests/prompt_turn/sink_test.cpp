// The turn event sink: what the client's updates are handed, what is
// appended, and how a failed append or a closed connection leave the turn
// alone.
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "prompt_turn/fake_client_link.hpp"
#include "prompt_turn/turn_event_sink.hpp"
#include "prompt_turn/unappendable.hpp"
#include "runtime/runtime.hpp"
#include "session/store.hpp"
#include "support/temp_dir.hpp"
#include "tools/list_dir.hpp"
#include "tools/read_file.hpp"
#include "tool_api/registry.hpp"

namespace tarnwick::prompt_turn {
namespace {

using agent::AgentEvent;
using Json = nlohmann::ordered_json;

Message text_message(Role role, std::string text) { return {role, {ContentBlock::Text{std::move(text)}}}; }

// Runs a sink against a real session store in a temporary directory, with the fake link as the
// client. The writer is declared after the runtime and so is destroyed first, while the pool it
// was given still exists.
class SinkTest : public ::testing::Test {
 protected:
  SinkTest() {
    auto registry = std::make_shared<tools::ToolRegistry>();
    registry->register_tool(std::make_shared<tools::ReadFileTool>());
    registry->register_tool(std::make_shared<tools::ListDirTool>());
    tools_ = registry;
    meta_.id = id_;
    // Saves a conversation without messages, so that each test starts from a session that exists
    // on disk.
    EXPECT_TRUE(session::save_conversation(dir_.path(), {meta_, {}}).has_value());
  }

  // `failed`: a write of the turn failed before the sink was made.
  TurnEventSink make_sink(bool failed = false) {
    // A second call replaces the writer, so written() and writer_->close() concern the latest sink
    // only. A sink from an earlier call must not be used after that.
    writer_ = std::make_unique<session_tasks::TurnWriter>(runtime_.blocking_pool(), dir_.path(), id_, failed);
    return TurnEventSink(link_, "sid-text", *writer_);
  }
  // Waits for the appends queued so far; whether every write succeeded.
  bool written() { return runtime_.block_on(writer_->written()); }

  // Checks the session id of each record and then drops it, so tests can compare plain events.
  std::vector<AgentEvent> updates() const {
    std::vector<AgentEvent> out;
    for (const auto& sent : link_->sent()) {
      EXPECT_EQ(sent.session_id, "sid-text");
      out.push_back(sent.event);
    }
    return out;
  }

  // Reads the messages back from disk. A failed read is reported as a test failure and then yields
  // an empty list.
  std::vector<Message> stored() const {
    auto messages = session::read_messages(dir_.path(), id_);
    EXPECT_TRUE(messages.has_value());
    return messages.value_or(std::vector<Message>{});
  }

  ::tarnwick::test::TempDir dir_;
  Uuid id_ = Uuid::new_v4();
  ConversationMeta meta_;
  std::shared_ptr<test::FakeClientLink> link_ = std::make_shared<test::FakeClientLink>();
  tools::ToolExecutorPtr tools_;
  runtime::Runtime runtime_{1};
  std::unique_ptr<session_tasks::TurnWriter> writer_;
};

// Fourteen events go in: twelve are expected at the client, and the two added messages in the
// store.
TEST_F(SinkTest, SendsTheShownEventsAndAppendsMessages) {
  TurnEventSink sink = make_sink();
  const Message reply = text_message(Role::assistant, "answer");
  const Message result{Role::tool, {ContentBlock::ToolResult{"c1", "read_file", "contents", false}}};
  sink.emit(AgentEvent::IterationStarted{1});
  sink.emit(AgentEvent::ThinkingDelta{"let me see"});
  sink.emit(AgentEvent::TextDelta{"ans"});
  sink.emit(AgentEvent::TextDelta{"wer"});
  sink.emit(AgentEvent::MessageAdded{std::make_shared<const Message>(reply)});
  sink.emit(AgentEvent::UsageUpdated{Usage{1, 2, 3, 4}});
  sink.emit(AgentEvent::ContextTrimmed{3});
  sink.emit(AgentEvent::ToolCallStarted{"c1", "read_file", R"({"path": "a.txt"})"});
  // Arguments that are not JSON, and the empty ones of the next call, must reach the client
  // unchanged.
  sink.emit(AgentEvent::ToolCallStarted{"c2", "mcp__x__y", "not json"});
  sink.emit(AgentEvent::ToolCallStarted{"c3", "list_dir", ""});
  sink.emit(AgentEvent::ToolCallFinished{"c1", "read_file", "contents", false});
  sink.emit(AgentEvent::ToolCallFinished{"c2", "mcp__x__y", "Cancelled by user.", true});
  sink.emit(AgentEvent::MessageAdded{std::make_shared<const Message>(result)});
  sink.emit(AgentEvent::TurnFinished{"answer", 1});

  // Every event but the messages goes to the session's updates, in order.
  const std::vector<AgentEvent> expected = {
      AgentEvent::IterationStarted{1},
      AgentEvent::ThinkingDelta{"let me see"},
      AgentEvent::TextDelta{"ans"},
      AgentEvent::TextDelta{"wer"},
      AgentEvent::UsageUpdated{Usage{1, 2, 3, 4}},
      AgentEvent::ContextTrimmed{3},
      AgentEvent::ToolCallStarted{"c1", "read_file", R"({"path": "a.txt"})"},
      AgentEvent::ToolCallStarted{"c2", "mcp__x__y", "not json"},
      AgentEvent::ToolCallStarted{"c3", "list_dir", ""},
      AgentEvent::ToolCallFinished{"c1", "read_file", "contents", false},
      AgentEvent::ToolCallFinished{"c2", "mcp__x__y", "Cancelled by user.", true},
      AgentEvent::TurnFinished{"answer", 1},
  };
  // No wait is needed here, since an update has been recorded by the time emit() returns.
  EXPECT_EQ(updates(), expected);
  // Appends are queued, so this wait has to come before stored(); reading earlier could miss
  // messages still on their way to disk.
  EXPECT_TRUE(written());
  EXPECT_EQ(stored(), (std::vector<Message>{reply, result}));
}

TEST_F(SinkTest, AFailedAppendStopsAppendingButNotTheUpdates) {
  TurnEventSink sink = make_sink();
  const Message first = text_message(Role::assistant, "first");
  sink.emit(AgentEvent::MessageAdded{std::make_shared<const Message>(first)});
  // The first append must have finished before the file is made to refuse writes, or it could fail
  // as well.
  ASSERT_TRUE(written());
  const auto file = session::session_file_path(dir_.path(), id_, ".jsonl");
  ASSERT_TRUE(test::make_unappendable(file));
  sink.emit(AgentEvent::MessageAdded{std::make_shared<const Message>(text_message(Role::assistant, "second"))});
  // Besides checking the failure, this wait makes sure the second append was tried while the file
  // still refused it.
  EXPECT_FALSE(written());
  ASSERT_TRUE(test::make_appendable(file));
  // Writable again, but the turn's appends stay stopped: nothing out of order.
  sink.emit(AgentEvent::MessageAdded{std::make_shared<const Message>(text_message(Role::assistant, "third"))});
  sink.emit(AgentEvent::TextDelta{"still sent"});
  EXPECT_FALSE(written());
  // Had the third message been appended, the file would hold first and third with a gap between
  // them.
  EXPECT_EQ(stored(), std::vector<Message>{first});
  EXPECT_EQ(updates(), std::vector<AgentEvent>{AgentEvent::TextDelta{"still sent"}});
}

// Both outputs are shut from the start: the writer is told that a write already failed, and the
// link refuses every event. Emitting must still go through, with nothing stored and nothing
// recorded.
TEST_F(SinkTest, AFlagAlreadySetAppendsNothingAndAClosedLinkIsNoFailure) {
  link_->close();
  TurnEventSink sink = make_sink(/*failed=*/true);
  sink.emit(AgentEvent::MessageAdded{std::make_shared<const Message>(text_message(Role::assistant, "kept in memory only"))});
  sink.emit(AgentEvent::TextDelta{"dropped"});
  // False because of the flag given to the writer, not because of the closed link.
  EXPECT_FALSE(written());
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(updates().empty());
}

// A session deleted while its turn still writes stays deleted: neither the
// appends queued after the deletion nor the closing save (the header alone,
// or the whole conversation after a failed write) bring its files back.
TEST_F(SinkTest, ASessionDeletedMidTurnIsNeverWrittenAgain) {
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "after a failed write" : "writing");
    // The first pass deletes the session, so it is saved anew for the second.
    ASSERT_TRUE(session::save_conversation(dir_.path(), {meta_, {}}).has_value());
    TurnEventSink sink = make_sink(failed);
    const Message first = text_message(Role::assistant, "first");
    sink.emit(AgentEvent::MessageAdded{std::make_shared<const Message>(first)});
    // Waiting here settles the first append before the deletion, so only the later writes are put
    // to the test.
    EXPECT_EQ(written(), !failed);
    ASSERT_TRUE(session::delete_conversation(dir_.path(), id_).has_value());

    const Message second = text_message(Role::assistant, "second");
    sink.emit(AgentEvent::MessageAdded{std::make_shared<const Message>(second)});
    // The closing save is handed both messages, enough to rebuild the whole conversation, and must
    // still create nothing.
    writer_->close(Conversation{meta_, {first, second}});
    // The result is the same as before the deletion: true in the first pass, although the second
    // message was stored nowhere, and false in the second.
    EXPECT_EQ(written(), !failed) << "a deleted session is no failed write";
    for (const char* suffix : {".json", ".jsonl"}) {
      EXPECT_FALSE(std::filesystem::exists(session::session_file_path(dir_.path(), id_, suffix))) << suffix;
    }
  }
}

}  // namespace
}  // namespace tarnwick::prompt_turn
