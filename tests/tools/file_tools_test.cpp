/*
 * Runs the writing and editing tools on a temporary work directory and checks both the returned
 * text and the bytes on disk. The usual path is put() to prepare a file, run() with JSON
 * arguments, shown() to turn the result or error into text, and slurp() to read the file back.
 * With a FakeClientFs in the context, reads and writes can go to the client instead, and its
 * recorded calls are compared too. The last test uses run_together(), which starts several calls
 * as a group to show that those on one file wait for each other.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tools/edit_file.hpp"
#include "tools/read_file.hpp"
#include "tools/write_file.hpp"
#include "tools_fixture.hpp"

namespace tarnwick::tools::testing {
namespace {

using WriteFileTest = ToolsTest;
using EditFileTest = ToolsTest;

TEST_F(WriteFileTest, CreatesParentsAndReportsTheResolvedPath) {
  WriteFileTool tool;
  const std::string target = (work_ / "notes/2026/plan.md").string();
  EXPECT_EQ(shown(run(tool, R"({"path":"notes/2026/plan.md","content":"# Plan\n"})")),
            "ok: Successfully wrote to " + target);
  EXPECT_EQ(slurp(target), "# Plan\n");
  EXPECT_EQ(shown(run(tool, R"({"path":")" + target + R"(","content":""})")),
            "ok: Successfully wrote to " + target);
  EXPECT_EQ(slurp(target), "");
}

TEST_F(WriteFileTest, ReplacesInPlaceKeepingIdentityAndMode) {
  // The old text is longer than the new, so a write that did not cut the file would leave "new
  // content that is longer".
  const fs::path at = put("secret.txt", "old content that is longer");
  ::chmod(at.c_str(), 0600);
  struct stat before {};
  ::stat(at.c_str(), &before);
  WriteFileTool tool;
  ASSERT_TRUE(run(tool, R"({"path":"secret.txt","content":"new"})"));
  struct stat after {};
  ::stat(at.c_str(), &after);
  EXPECT_EQ(slurp(at), "new");
  // An unchanged inode means the file was written in place; a temporary file renamed over it would
  // have another. The mask 0777 below drops the file type bits from the mode.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
}

TEST_F(WriteFileTest, Refusals) {
  WriteFileTool tool;
  fs::create_directory(work_ / "dir");
  EXPECT_EQ(shown(run(tool, R"({"path":"dir","content":"x"})")), "IO error: Is a directory (os error 21)");
  EXPECT_EQ(shown(run(tool, R"({"path":"../escape/x.txt","content":"x"})")),
            "Tool execution error: path '../escape/x.txt' is outside the work directory '" +
                work_.string() + "'");
  // The path is refused before any parent directory is made for it.
  EXPECT_FALSE(fs::exists(work_.parent_path() / "escape"));
  // Columns count from 1. The missing field is noticed at the closing brace, character 16; the
  // wrong type in the next case is reported at the digit 5, character 27.
  EXPECT_EQ(shown(run(tool, R"({"path":"a.txt"})")),
            "Parse error: failed to parse arguments: missing field `content` at line 1 column 16");
  EXPECT_EQ(shown(run(tool, R"({"path":"a.txt","content":5})")),
            "Parse error: failed to parse arguments: invalid type: integer `5`, expected a string "
            "at line 1 column 27");
  EXPECT_EQ(shown(run(tool, R"({"path":"a\u0000b","content":""})")),
            "Tool execution error: path 'a\\0b' contains a NUL character");
  // Passed on as a C string, the path would end at the NUL and name "a".
  EXPECT_FALSE(fs::exists(work_ / "a"));
  // A FIFO without a reader: no wait for one.
  ASSERT_EQ(::mkfifo((work_ / "pipe").c_str(), 0600), 0);
  // This is what a non-blocking open for writing answers when a FIFO has no reader; a blocking
  // open would wait.
  EXPECT_EQ(shown(run(tool, R"({"path":"pipe","content":"x"})")),
            "IO error: No such device or address (os error 6)");
}

TEST_F(WriteFileTest, ClientRoadTouchesNothingLocal) {
  auto client = std::make_shared<FakeClientFs>();
  ToolContext c = context();
  c.client_fs = client;
  WriteFileTool tool;
  const std::string target = (work_ / "new/dir/a.txt").string();
  EXPECT_EQ(shown(run(tool, R"({"path":"new/dir/a.txt","content":"hi"})", c)),
            "ok: Successfully wrote to " + target);
  ASSERT_EQ(client->writes.size(), 1u);
  // The client gets the resolved absolute path, not the relative one from the arguments.
  EXPECT_EQ(client->writes[0], std::make_pair(target, std::string("hi")));
  EXPECT_FALSE(fs::exists(work_ / "new"));

  client->hang = true;
  c.cancel.cancel();
  EXPECT_EQ(shown(run(tool, R"({"path":"a.txt","content":"hi"})", c)),
            "Tool execution error: file write cancelled");
}

TEST_F(EditFileTest, OccurrenceRules) {
  struct Case {
    std::string content;
    std::string arguments;  // after "path"
    std::string result;     // "{}" stands for the resolved path
    std::string after;      // the file afterwards
  };
  // Matches are counted from the left without overlap: "aaaa" holds "aa" at 0 and 2 and becomes
  // "bb", while "aaa" holds it once, at 0, so it is unique and becomes "ba". Line endings are
  // compared as they are, so "a\nb" is not found in "a\r\nb". A null replace_all counts as not
  // given. Column 70 is the closing quote of "true", counted from the start of the whole object,
  // path member included.
  const Case cases[] = {
      {"color = red\n", R"("old_string":"red","new_string":"blue")",
       "ok: Successfully edited {} (1 replacement)", "color = blue\n"},
      {"x x x", R"("old_string":"x","new_string":"y")",
       "Tool execution error: old_string appears 3 times in the file; provide more surrounding "
       "context to make it unique, or set replace_all to true",
       "x x x"},
      {"x x x", R"("old_string":"x","new_string":"y","replace_all":true)",
       "ok: Successfully edited {} (3 replacements)", "y y y"},
      {"x", R"("old_string":"x","new_string":"y","replace_all":true)",
       "ok: Successfully edited {} (1 replacement)", "y"},
      {"aaaa", R"("old_string":"aa","new_string":"b","replace_all":true)",
       "ok: Successfully edited {} (2 replacements)", "bb"},
      {"aaa", R"("old_string":"aa","new_string":"b")", "ok: Successfully edited {} (1 replacement)",
       "ba"},
      {"keep", R"("old_string":"","new_string":"y")",
       "Tool execution error: old_string must not be empty; use write_file to create a new file",
       "keep"},
      {"keep", R"("old_string":"zz","new_string":"zz")",
       "Tool execution error: old_string and new_string are identical; nothing to edit", "keep"},
      {"a\r\nb\r\n", R"("old_string":"a\nb","new_string":"c")",
       "Tool execution error: old_string not found in file", "a\r\nb\r\n"},
      {"cut this out", R"("old_string":" this","new_string":"")",
       "ok: Successfully edited {} (1 replacement)", "cut out"},
      {"x", R"("old_string":"x","new_string":"y","replace_all":null)",
       "ok: Successfully edited {} (1 replacement)", "y"},
      {"x", R"("old_string":"x","new_string":"y","replace_all":"true")",
       "Parse error: failed to parse arguments: invalid type: string \"true\", expected a boolean "
       "at line 1 column 70",
       "x"},
      {"\xFF", R"("old_string":"x","new_string":"y")",
       "Tool execution error: the file is not valid UTF-8 text", "\xFF"},
  };
  EditFileTool tool;
  const std::string target = (work_ / "e.txt").string();
  for (const Case& c : cases) {
    put("e.txt", c.content);
    std::string expected = c.result;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, target);
    EXPECT_EQ(shown(run(tool, R"({"path":"e.txt",)" + c.arguments + "}")), expected) << c.arguments;
    // Checked after refusals too, which must leave the file byte for byte as it was.
    EXPECT_EQ(slurp(target), c.after) << c.arguments;
  }
}

TEST_F(EditFileTest, WholeFileLimitAndMissingFile) {
  EditFileTool tool;
  // A missing file fails on the read, before the rules look at old_string.
  EXPECT_EQ(shown(run(tool, R"({"path":"none.txt","old_string":"","new_string":"y"})")),
            "IO error: No such file or directory (os error 2)");
  // The limit 10485760 is 10 * 1024 * 1024. This file is one byte over; the next has 10485759 + 1
  // bytes, exactly the limit, and passes.
  put("big.txt", std::string(10485761, 'a'));
  EXPECT_EQ(shown(run(tool, R"({"path":"big.txt","old_string":"b","new_string":"c"})")),
            "Tool execution error: the file is 10485761 bytes; only files up to 10485760 bytes can "
            "be read whole");
  put("big.txt", std::string(10485759, 'a') + "b");
  EXPECT_EQ(shown(run(tool, R"({"path":"big.txt","old_string":"b","new_string":"c"})")),
            "ok: Successfully edited " + (work_ / "big.txt").string() + " (1 replacement)");
}

TEST_F(EditFileTest, ReadsAndWritesThroughTheClientEachOnItsOwn) {
  auto client = std::make_shared<FakeClientFs>();
  client->content = "v1 here";
  // The test puts no local f.txt in place, so "v2 here" on disk shows that the text came from the
  // client while the write fell back to the local file.
  client->can_write = false;
  ToolContext c = context();
  c.client_fs = client;
  EditFileTool tool;
  EXPECT_TRUE(run(tool, R"({"path":"f.txt","old_string":"v1","new_string":"v2"})", c));
  EXPECT_EQ(slurp(work_ / "f.txt"), "v2 here");  // read from the client, written locally
  ASSERT_EQ(client->reads.size(), 1u);
  EXPECT_EQ(client->reads[0].line, std::nullopt);

  client->content = std::string(10485761, 'a');
  EXPECT_EQ(shown(run(tool, R"({"path":"f.txt","old_string":"v1","new_string":"v2"})", c)),
            "Tool execution error: the file is 10485761 bytes; only files up to 10485760 bytes can "
            "be read whole");
}

// The calls of one reply run together, as the turn loop runs them: started in
// order on one strand, awaited as a group.
struct Call {
  // Not owned: the tool must outlive run_together().
  const Tool* tool;
  std::string arguments;
};
std::vector<Result<std::string>> run_together(runtime::Runtime& runtime, std::vector<Call> calls,
                                              ToolContext context) {
  namespace asio = boost::asio;
  // Sized before the start and not resized, so the pointer each coroutine gets to its slot stays
  // valid. A call that did not run keeps the "not run" error.
  std::vector<Result<std::string>> results(calls.size(), std::unexpected(CoreError::other("not run")));
  runtime.block_on([](std::vector<Call> calls, ToolContext context,
                      std::vector<Result<std::string>>* results) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    using Run = decltype(asio::co_spawn(executor, asio::awaitable<void>(), asio::deferred));
    std::vector<Run> runs;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // With asio::deferred this only prepares a run; nothing starts until the group is awaited
      // below. The call and context are copied into the coroutine's own frame.
      runs.push_back(asio::co_spawn(
          executor,
          [](Call call, ToolContext context, Result<std::string>* slot) -> asio::awaitable<void> {
            *slot = co_await call.tool->call(call.arguments, context);
          }(calls[i], context, &(*results)[i]),
          asio::deferred));
    }
    // wait_for_all lets the other calls go on when one finishes, so each slot is filled before
    // this returns.
    co_await asio::experimental::make_parallel_group(std::move(runs))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }(std::move(calls), std::move(context), &results));
  return results;
}

// Writers of one file take turns in call order, whatever the spelling of its
// path: every edit survives, and a write followed by edits ends as written
// and then edited.
TEST_F(EditFileTest, WritersOfOneFileInOneReplyTakeTurnsInCallOrder) {
  EditFileTool edit;
  WriteFileTool write;
  put("words.txt", "a b c d e f g h");
  std::vector<Call> edits;
  // Each edit is a read of the whole file followed by a write, so two that overlapped would lose a
  // letter. For c = 'c' the new text is 2 past 'A', which is 'C'.
  for (char c = 'a'; c <= 'h'; ++c) {
    edits.push_back({&edit, fmt::format(R"({{"path":"words.txt","old_string":"{}","new_string":"{}"}})",
                                        c, static_cast<char>(c - 'a' + 'A'))});
  }
  for (const auto& result : run_together(runtime_, edits, context())) EXPECT_EQ(shown(result).substr(0, 22), "ok: Successfully edite");
  EXPECT_EQ(slurp(work_ / "words.txt"), "A B C D E F G H");

  fs::create_directory(work_ / "sub");
  const std::string absolute = (work_ / "f.txt").string();
  // Each edit looks for the text the call before it wrote, so in any other order some edit would
  // not find its text. From the second round on the file starts as "four", which the write
  // replaces.
  const std::vector<Call> ordered = {
      {&write, R"({"path":"sub/../f.txt","content":"one"})"},
      {&edit, R"({"path":"f.txt","old_string":"one","new_string":"two"})"},
      {&edit, R"({"path":")" + absolute + R"(","old_string":"two","new_string":"three"})"},
      {&edit, R"({"path":"./f.txt","old_string":"three","new_string":"four"})"},
  };
  for (int round = 0; round < 5; ++round) {
    for (const auto& result : run_together(runtime_, ordered, context())) EXPECT_TRUE(result) << shown(result);
    EXPECT_EQ(slurp(work_ / "f.txt"), "four");
  }
}

}  // namespace
}  // namespace tarnwick::tools::testing
