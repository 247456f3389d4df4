#include <sys/stat.h>

#include <string>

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
  const fs::path at = put("secret.txt", "old content that is longer");
  ::chmod(at.c_str(), 0600);
  struct stat before {};
  ::stat(at.c_str(), &before);
  WriteFileTool tool;
  ASSERT_TRUE(run(tool, R"({"path":"secret.txt","content":"new"})"));
  struct stat after {};
  ::stat(at.c_str(), &after);
  EXPECT_EQ(slurp(at), "new");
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
  EXPECT_FALSE(fs::exists(work_.parent_path() / "escape"));
  EXPECT_EQ(shown(run(tool, R"({"path":"a.txt"})")),
            "Parse error: failed to parse arguments: missing field `content` at line 1 column 16");
  EXPECT_EQ(shown(run(tool, R"({"path":"a.txt","content":5})")),
            "Parse error: failed to parse arguments: invalid type: integer `5`, expected a string "
            "at line 1 column 27");
  EXPECT_EQ(shown(run(tool, R"({"path":"a\u0000b","content":""})")),
            "Tool execution error: path 'a\\0b' contains a NUL character");
  EXPECT_FALSE(fs::exists(work_ / "a"));
  // A FIFO without a reader: no wait for one.
  ASSERT_EQ(::mkfifo((work_ / "pipe").c_str(), 0600), 0);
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
    EXPECT_EQ(slurp(target), c.after) << c.arguments;
  }
}

TEST_F(EditFileTest, WholeFileLimitAndMissingFile) {
  EditFileTool tool;
  // A missing file fails on the read, before the rules look at old_string.
  EXPECT_EQ(shown(run(tool, R"({"path":"none.txt","old_string":"","new_string":"y"})")),
            "IO error: No such file or directory (os error 2)");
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

}  // namespace
}  // namespace tarnwick::tools::testing
