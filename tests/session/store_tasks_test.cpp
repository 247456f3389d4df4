// The store tasks of a prompt, on a real blocking pool and real directories.
#include "session_tasks/store_tasks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "session/store.hpp"
#include "runtime/runtime.hpp"
#include "session/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::session_tasks {
namespace {

// Members are initialised from top to bottom, and history_ and skills_ are built from root_, so
// root_ has to stay above them. runtime_ stands last and so is destroyed first, before the paths
// and the directory.
class StoreTasks : public ::testing::Test {
 protected:
  StoreTasks() {
    std::filesystem::create_directories(history_);
    std::filesystem::create_directories(skills_);
  }

  // The two skill lists overlap in "b", which lets a test see duplicates being merged.
  // system_prompt_path names a file that does not exist until a test writes it, so without that
  // step a prompt gets kDefaultIdentity.
  SessionRecordRequest request() const {
    return SessionRecordRequest{.history_dir = history_,
                                .skills_dir = skills_,
                                .system_prompt_path = root_ / "system.md",
                                .default_skills = {"a", "b"},
                                .session_skills = {"b", "c"},
                                .model = "m1",
                                .provider = "p1",
                                .session_id = id_};
  }
  Result<SessionRecord> create(SessionRecordRequest request) {
    return runtime_.block_on(create_session_record(std::move(request)));
  }
  std::filesystem::path file(std::string_view suffix) const {
    return session::session_file_path(history_, id_, suffix);
  }

  test::TempDir root_;
  std::filesystem::path history_ = root_ / "history";
  std::filesystem::path skills_ = root_ / "skills";
  Uuid id_ = Uuid::new_v4();
  runtime::Runtime runtime_{2};
};

TEST_F(StoreTasks, FirstPromptCreatesTheSession) {
  test::write_file(skills_ / "a.md", "skill a\n");
  test::write_file(skills_ / "c.md", "skill c");
  auto record = create(request());
  ASSERT_TRUE(record) << record.error().display();

  const ConversationMeta& meta = record->conversation.meta;
  EXPECT_EQ(meta.id, id_);
  EXPECT_EQ(meta.created_at, meta.updated_at);
  EXPECT_EQ(meta.model, "m1");
  EXPECT_EQ(meta.provider, "p1");
  // {"a", "b"} followed by {"b", "c"} gives a, b, c: the second "b" is dropped. The header lists
  // "b" although it has no file; it is the loaded texts that leave it out.
  EXPECT_EQ(meta.skills, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(meta.title || meta.cwd || meta.context_usage);
  EXPECT_TRUE(record->conversation.messages.empty());
  EXPECT_EQ(record->identity, kDefaultIdentity);
  // b has no file: left out, the prompt still runs.
  EXPECT_EQ(record->skills, (std::vector<std::pair<std::string, std::string>>{{"a", "skill a\n"},
                                                                              {"c", "skill c"}}));

  EXPECT_EQ(test::read_file(file(".jsonl")), "");
  auto stored = session::load_conversation(history_, id_);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(stored->meta.created_at, meta.created_at);
  EXPECT_EQ(stored->meta.skills, meta.skills);
}

TEST_F(StoreTasks, LaterPromptKeepsTheStoredHeader) {
  ASSERT_TRUE(create(request()));
  test::write_file(root_ / "system.md", "  Be brief.\n");
  test::write_file(skills_ / "b.md", "skill b");
  SessionRecordRequest later = request();
  later.model = "switched";
  // Neither "switched" nor "z" reaches the record, since the model and the skill names come from
  // the stored header. The system prompt and the skill texts are read again for the later prompt,
  // so files written between the two calls do show.
  later.session_skills = {"z"};
  auto record = create(later);
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ(record->conversation.meta.model, "m1");
  EXPECT_EQ(record->conversation.meta.skills, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(record->identity, "  Be brief.\n");
  EXPECT_EQ(record->skills, (std::vector<std::pair<std::string, std::string>>{{"b", "skill b"}}));
}

TEST_F(StoreTasks, LeftoverMessagesWithoutAHeaderFailTheCreation) {
  // A new record holds no messages while this file holds one, so creating the session over it is
  // refused, and no header is left that would adopt the stray message.
  test::write_file(file(".jsonl"), *test::user_text("left behind").to_json_line() + "\n");
  auto record = create(request());
  ASSERT_FALSE(record);
  EXPECT_TRUE(record.error().is(CoreError::Kind::HistoryDiverged)) << record.error().debug();
  EXPECT_FALSE(std::filesystem::exists(file(".json")));
}

TEST_F(StoreTasks, SystemPromptThatExistsButCannotBeReadFailsThePrompt) {
  // A missing file means the default identity; one that is there but unreadable must not be
  // mistaken for a missing one. A directory of that name is the first such failure.
  std::filesystem::create_directory(root_ / "system.md");
  auto as_directory = create(request());
  ASSERT_FALSE(as_directory);
  EXPECT_TRUE(as_directory.error().is(CoreError::Kind::IoError));
  EXPECT_TRUE(as_directory.error().display().starts_with("IO error: "))
      << as_directory.error().display();

  std::filesystem::remove(root_ / "system.md");
  // In UTF-8 the byte 0xE9 starts a three-byte character, and nothing follows it, so the file can
  // be read but is not valid text.
  test::write_file(root_ / "system.md", "caf\xE9");
  auto not_utf8 = create(request());
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(not_utf8.error().is(CoreError::Kind::IoError));
}

TEST_F(StoreTasks, FailedTurnStartIsMendedByTheRewrite) {
  auto record = create(request());
  ASSERT_TRUE(record);
  Conversation conversation = std::move(record->conversation);
  Message hello = test::user_text("hello");
  // The title is set in memory before any write, so the later rewrite can bring it to disk
  // although the turn start failed.
  conversation.meta.derive_title(hello);
  conversation.messages.push_back(hello);

  // The header's temporary name taken by a directory: the header write fails.
  std::filesystem::create_directory(history_ / (id_.to_string() + ".json.tmp"));
  // The header is written before the message is appended, which is why a failed header write
  // leaves the message file empty.
  auto started = runtime_.block_on(record_turn_start(history_, conversation.meta, id_, hello));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().is(CoreError::Kind::IoError));
  EXPECT_EQ(test::read_file(file(".jsonl")), "");  // not appended

  std::filesystem::remove(history_ / (id_.to_string() + ".json.tmp"));
  conversation.meta.context_usage = Usage{.input_tokens = 3, .output_tokens = 4};
  // The file still holds no message and the conversation holds one, so the rewrite has to add
  // hello as well as the title and the usage.
  ASSERT_TRUE(runtime_.block_on(rewrite_conversation(history_, conversation)));
  auto stored = session::load_conversation(history_, id_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->messages, std::vector<Message>{hello});
  EXPECT_EQ(stored->meta.title, "hello");
  EXPECT_EQ(stored->meta.context_usage, conversation.meta.context_usage);
}

TEST_F(StoreTasks, TurnStartAndMetadataWrites) {
  auto record = create(request());
  ASSERT_TRUE(record);
  ConversationMeta meta = record->conversation.meta;
  Message hello = test::user_text("hello");
  ASSERT_TRUE(runtime_.block_on(record_turn_start(history_, meta, id_, hello)));
  meta.context_usage = Usage{.input_tokens = 10};
  ASSERT_TRUE(runtime_.block_on(save_conversation_metadata(history_, meta)));
  auto stored = session::load_conversation(history_, id_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->messages, std::vector<Message>{hello});
  EXPECT_EQ(stored->meta.context_usage, meta.context_usage);
  // The stored header gets a stamp of its own when it is written; meta still has the one from the
  // creation.
  EXPECT_GE(stored->meta.updated_at, meta.updated_at);
}

TEST_F(StoreTasks, AJobThePoolNeverRanIsAJoinError) {
  // With the pool shut down first, the store job is never run. The task must still finish with an
  // error, or block_on would wait for a result that never comes.
  runtime_.blocking_pool().shutdown();
  auto record = runtime_.block_on(create_session_record(request()));
  ASSERT_FALSE(record);
  EXPECT_TRUE(record.error().is(CoreError::Kind::JoinError));
  EXPECT_FALSE(std::filesystem::exists(file(".json")));
  auto saved = runtime_.block_on(save_conversation_metadata(history_, ConversationMeta{}));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is(CoreError::Kind::JoinError));
}

}  // namespace
}  // namespace tarnwick::session_tasks
