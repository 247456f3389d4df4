// The files the page edits by name beside config.toml: system.md, skills
// and subagent profiles, created, edited and deleted on disk; the name check;
// and delete_skill's rewrite of the default skills and restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands/local_fixture.hpp"
#include "commands/system_prompt_commands.hpp"
#include "platform/unique_fd.hpp"

namespace tarnwick::commands::test {
namespace {

using tarnwick::test::ScriptedConnection;

// Runs the commands that read, save, list and delete the page's Markdown files, and checks both
// the answer and what is left on disk. `outcome` gives the answer as text behind "ok " or "error
// ", `error_of` the bare message, and `call` the reply itself. EntryCommands adds nothing to its
// base fixture, while DeleteSkill adds a scripted embedded connection whose reconnect count shows
// a restart. Within a test the steps build on each other: later checks rely on files that earlier
// saves left behind, so their order matters.
class EntryCommands : public LocalCommands {};

TEST_F(EntryCommands, SystemPromptFallsBackToTheIdentityLineOnlyWhileTheFileIsMissing) {
  const fs::path file = config_dir / "system.md";
  // The answer is JSON, so the expected path goes through the same writer and gets its quotes and
  // escapes.
  const std::string path_answer = "ok " + json::write(Json(file.string()));
  EXPECT_EQ(outcome("get_system_prompt_path"), path_answer);
  EXPECT_EQ(outcome("read_system_prompt"), "ok " + json::write(Json(kDefaultIdentity)));
  // Reading with the fallback must not create the file, or the next read would no longer count as
  // missing.
  EXPECT_FALSE(fs::exists(file));

  // An empty file is still a file: the user's empty prompt is answered as it is, not replaced by
  // the identity line.
  ASSERT_EQ(outcome("save_system_prompt", {{"content", ""}}), "ok null");
  EXPECT_EQ(outcome("read_system_prompt"), "ok \"\"");
  EXPECT_EQ(outcome("get_system_prompt_path"), path_answer);

  // The configuration directory is made again when it is gone, for the user
  // alone: it holds config.toml's keys.
  fs::remove_all(config_dir);
  ASSERT_EQ(outcome("save_system_prompt", {{"content", "Be brief.\n"}}), "ok null");
  EXPECT_EQ(read_file(file), "Be brief.\n");
  // The mask keeps the nine permission bits, so a set-group-ID bit inherited from the parent
  // directory does not fail the check.
  EXPECT_EQ(fs::status(config_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::remove_all(config_dir);
  // This save has two levels to create, the configuration directory and `skills` inside it.
  ASSERT_EQ(outcome("save_skill_content", {{"name", "s"}, {"content", "x"}}), "ok null");
  EXPECT_EQ(fs::status(config_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(read_file(config_dir / "skills" / "s.md"), "x");

  // The byte FF occurs nowhere in valid UTF-8. The file exists, so the answer must be an error and
  // not the identity line.
  put(file, "bad \xFF utf-8");
  EXPECT_TRUE(error_of("read_system_prompt").ends_with("stream did not contain valid UTF-8"));
}

TEST_F(EntryCommands, NamesAreOneComponentWithoutDotDot) {
  // "foo/" and "foo/." are here because path handling could reduce them to "foo". "a..b" and "x.."
  // are single components, yet refused, since ".." counts anywhere in the name. The last entry
  // gives its length, 4, because a plain literal would end at the NUL and become the acceptable
  // "nu".
  const std::vector<std::string> refused{"",     "foo/", "foo/.", "a/b",
                                         "/abs", "./x",  ".",     "..",
                                         "../x", "a..b", "x..",   std::string("nu\0l", 4)};
  const std::vector<std::string> commands{"get_skill_content",    "save_skill_content",
                                          "get_subagent_content", "save_subagent_content",
                                          "delete_subagent",      "delete_skill"};
  for (const std::string& command : commands) {
    for (const std::string& name : refused) {
      SCOPED_TRACE(command + " '" + name + "'");
      // `content` goes to each command, also those that only read or delete, so one set of
      // arguments fits the whole table. The message repeats the name unchanged, NUL included.
      EXPECT_EQ(error_of(command, {{"name", name}, {"content", "x"}}),
                "Invalid name '" + name + "': must be a single path component without '..'");
    }
  }
  // Nothing was created by the refused saves.
  EXPECT_FALSE(fs::exists(config_dir / "skills"));
  EXPECT_FALSE(fs::exists(config_dir / "agents"));
  // Single dots and spaces are allowed, also a dot at the start.
  for (std::string name : {"v1.2", "my notes", "snake_case", ".hidden"}) {
    EXPECT_EQ(outcome("save_skill_content", {{"name", name}, {"content", name}}), "ok null")
        << name;
    // The extension is added to the name, not swapped in: "v1.2" is stored as v1.2.md, where
    // replacing the extension would give v1.md.
    EXPECT_EQ(read_file(config_dir / "skills" / (name + ".md")), name);
  }
}

TEST_F(EntryCommands, SkillsAndProfilesAreCreatedEditedAndDeletedOnDisk) {
  struct Kind {
    std::string dir, get, save;
  };
  // Both kinds use the name "review", which lets the end of the test show that deleting one leaves
  // the other.
  for (const Kind& kind : {Kind{"skills", "get_skill_content", "save_skill_content"},
                           Kind{"agents", "get_subagent_content", "save_subagent_content"}}) {
    SCOPED_TRACE(kind.dir);
    const fs::path file = config_dir / kind.dir / "review.md";
    EXPECT_TRUE(error_of(kind.get, {{"name", "review"}})
                    .ends_with("No such file or directory (os error 2)"));
    // The longer text goes first so that the second save has something to cut off. Without
    // truncation the file would read "shortg first text".
    ASSERT_EQ(outcome(kind.save, {{"name", "review"}, {"content", "a long first text\n"}}),
              "ok null");
    ASSERT_EQ(outcome(kind.save, {{"name", "review"}, {"content", "short"}}), "ok null");
    EXPECT_EQ(read_file(file), "short");
    EXPECT_EQ(outcome(kind.get, {{"name", "review"}}), "ok \"short\"");
    // A missing `content` is an argument error; it is not taken as an empty text.
    EXPECT_EQ(error_of(kind.save, {{"name", "review"}}), "invalid args `content` for command `" +
                                                             kind.save + "`: command " + kind.save +
                                                             " missing required key content");
  }
  ASSERT_EQ(outcome("delete_subagent", {{"name", "review"}}), "ok null");
  EXPECT_FALSE(fs::exists(config_dir / "agents" / "review.md"));
  // A second delete reports the missing file; it does not pass as already done.
  EXPECT_TRUE(error_of("delete_subagent", {{"name", "review"}})
                  .ends_with("No such file or directory (os error 2)"));
  EXPECT_TRUE(fs::exists(config_dir / "skills" / "review.md"));
}

TEST_F(EntryCommands, ListSubagentsLeavesOutWhatDoesNotRead) {
  EXPECT_EQ(outcome("list_subagents"), "ok []");
  // b.md is put first but expected second: the list is ordered by name, not by creation.
  put(config_dir / "agents" / "b.md",
      "+++\ndescription = \"B\"\nmodel = \"m\"\nprovider = \"p\"\n"
      "tools = [\"read_file\"]\nmax_iterations = 4\n+++\nBody of b.\n");
  // Front matter is optional. Such a profile is listed with an empty description and null for the
  // other settings.
  put(config_dir / "agents" / "a.md", "No front matter at all.\n");
  // An opening "+++" without a closing one makes the profile unreadable; it drops out alone,
  // without failing the whole list.
  put(config_dir / "agents" / "broken.md", "+++\ndescription = \"never closed\"\n");
  put(config_dir / "agents" / "notes.txt", "not a profile");
  EXPECT_EQ(
      outcome("list_subagents"),
      "ok [{\"name\":\"a\",\"description\":\"\",\"model\":null,\"provider\":null,\"tools\":null,"
      "\"max_iterations\":null},"
      "{\"name\":\"b\",\"description\":\"B\",\"model\":\"m\",\"provider\":\"p\",\"tools\":[\"read_"
      "file\"],"
      "\"max_iterations\":4}]");
  // Saving does not parse: a broken profile is stored and then left out.
  ASSERT_EQ(outcome("save_subagent_content", {{"name", "c"}, {"content", "+++\nbad = [\n+++\n"}}),
            "ok null");
  // Five files are in the directory by now, yet only a and b are listed.
  EXPECT_EQ(reply_value(*call("list_subagents")).size(), 2u);
}

TEST_F(EntryCommands, EditedFilesArePrivateKeepTheirModeAndAFifoIsRefusedAtOnce) {
  // The usual umask: what it leaves is 755 for a directory, 644 for a file.
  const tarnwick::test::ScopedUmask usual_umask(022);
  fs::remove_all(config_dir);  // made again by the first save, as the others
  struct Kind {
    std::string save;
    Json args;
    fs::path file;
  };
  // The first entry's save is the one that makes the configuration directory again. For system.md
  // the parent is that same directory, so the last entry checks its mode.
  const std::vector<Kind> kinds{
      {"save_skill_content", {{"name", "s"}, {"content", "x"}}, config_dir / "skills" / "s.md"},
      {"save_subagent_content", {{"name", "s"}, {"content", "x"}}, config_dir / "agents" / "s.md"},
      {"save_system_prompt", {{"content", "x"}}, config_dir / "system.md"},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.save);
    ASSERT_EQ(outcome(kind.save, kind.args), "ok null");
    // Directory first, then file. The umask alone would leave "755 644", so 700 and 600 show that
    // the save asks for the tighter modes itself.
    EXPECT_EQ(tarnwick::test::mode_text(kind.file.parent_path()) + " " +
                  tarnwick::test::mode_text(kind.file),
              "700 600");
    // A mode the user chose is kept by the next save.
    ::chmod(kind.file.c_str(), 0640);
    // Saving in place keeps 640; a save that put a new file there with its own mode would show 600
    // again.
    ASSERT_EQ(outcome(kind.save, kind.args), "ok null");
    EXPECT_EQ(tarnwick::test::mode_text(kind.file), "640");
    // Opened for writing, a FIFO would wait for a reader for ever. This test
    // holds the reading end open meanwhile, so a save that opens it comes
    // back at once (its bytes land in the pipe) and fails here, instead of
    // hanging the suite.
    fs::remove(kind.file);
    ASSERT_EQ(::mkfifo(kind.file.c_str(), 0600), 0);
    // O_NONBLOCK lets the reading end open at once although no writer exists. The descriptor is
    // closed at the end of each round.
    const tarnwick::platform::UniqueFd reader(::open(kind.file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    EXPECT_EQ(outcome(kind.save, kind.args),
              "error " + json::write(Json("write " + kind.file.string() + ": not a regular file")));
    char byte = 0;
    // With no data, read gives 0 when no writer has the pipe open and -1 when one still does. Only
    // a result of 1 means that bytes arrived.
    EXPECT_LE(::read(reader.get(), &byte, 1), 0) << kind.save << " opened the FIFO and wrote to it";
    // The refused save must also leave the FIFO in place, not swap a regular file in for it.
    EXPECT_TRUE(fs::is_fifo(kind.file));
  }
}

TEST_F(EntryCommands, TheFilesLiveInTheDataDirectoryTheConfigurationNames) {
  const fs::path data = home / "data-dir";
  // Only the edited files move to `data_dir`; the configuration is still read from config_path().
  put(config_path(), "default_provider = \"p\"\ndata_dir = \"" + data.string() + "\"\n");
  ASSERT_EQ(outcome("save_skill_content", {{"name", "s"}, {"content", "skill"}}), "ok null");
  ASSERT_EQ(outcome("save_subagent_content", {{"name", "a"}, {"content", "agent"}}), "ok null");
  ASSERT_EQ(outcome("save_system_prompt", {{"content", "prompt"}}), "ok null");
  EXPECT_EQ(read_file(data / "skills" / "s.md"), "skill");
  EXPECT_EQ(read_file(data / "agents" / "a.md"), "agent");
  EXPECT_EQ(read_file(data / "system.md"), "prompt");
  EXPECT_EQ(outcome("get_system_prompt_path"),
            "ok " + json::write(Json((data / "system.md").string())));
  EXPECT_EQ(outcome("get_skill_content", {{"name", "s"}}), "ok \"skill\"");
  EXPECT_EQ(reply_value(*call("list_subagents")).size(), 1u);
  // Nothing may appear in the default place as well, or the two directories could drift apart.
  EXPECT_FALSE(fs::exists(config_dir / "skills"));
  EXPECT_FALSE(fs::exists(config_dir / "agents"));
  // A configuration that cannot be read names no directory: nothing is guessed.
  put(config_path(), "data_dir = [");
  // The broken configuration's own error comes back; falling back to the default directory would
  // store the skill where a repaired configuration does not look.
  EXPECT_TRUE(error_of("save_skill_content", {{"name", "s"}, {"content", "x"}})
                  .starts_with("TOML parse error"));
}

class DeleteSkill : public LocalCommands {
 protected:
  // Registers the connection under the id "embedded", which the restart looks up. The test and
  // `state` share the object, so the returned pointer sees reconnects and can script their result.
  std::shared_ptr<ScriptedConnection> embedded() {
    auto connection =
        std::make_shared<ScriptedConnection>("embedded", "Local", ConnectionKind::embedded);
    state.insert_connection(connection);
    return connection;
  }
  // The comment line shows whether the file was rewritten, and "review" stands twice to show how
  // many entries one delete removes.
  const std::string config =
      "# a comment the rewrite drops\n"
      "default_provider = \"p\"\n"
      "default_skills = [\"review\", \"tests\", \"review\"]\n"
      "[providers.p]\napi_base = \"https://p\"\ndefault_model = \"m\"\nmodels = []\n";
};

TEST_F(DeleteSkill, NotADefaultSkillRemovesTheFileOnly) {
  auto agent = embedded();
  put(config_path(), config);
  put(config_dir / "skills" / "lint.md", "x");
  ASSERT_EQ(outcome("delete_skill", {{"name", "lint"}}), "ok null");
  EXPECT_FALSE(fs::exists(config_dir / "skills" / "lint.md"));
  // "lint" is not among the default skills, so the file stays the same byte for byte, comment
  // included, and no restart follows.
  EXPECT_EQ(read_file(config_path()), config);
  EXPECT_EQ(agent->reconnects, 0);
  // A missing file fails before the configuration is looked at.
  EXPECT_TRUE(error_of("delete_skill", {{"name", "review"}})
                  .ends_with("No such file or directory (os error 2)"));
  // "review" is a default skill, but its file was never put here. The failed removal must leave
  // the list untouched.
  EXPECT_EQ(read_file(config_path()), config);
}

TEST_F(DeleteSkill, ADefaultSkillIsDroppedOnceAndTheAgentRestarted) {
  auto agent = embedded();
  put(config_path(), config);
  put(config_dir / "skills" / "review.md", "x");
  // Only the first match goes: review, tests, review becomes tests, review.
  ASSERT_EQ(outcome("delete_skill", {{"name", "review"}}), "ok null");
  EXPECT_EQ(agent->reconnects, 1);
  const std::string written = read_file(config_path());
  // Two entries are written one to a line with a trailing comma; the shorter lists further down
  // are written on a single line. The search text depends on that layout.
  EXPECT_NE(written.find("default_skills = [\n    \"tests\",\n    \"review\",\n]\n"),
            std::string::npos)
      << written;
  // The file is written anew from its parsed values, so comments do not survive.
  EXPECT_EQ(written.find("comment"), std::string::npos);

  // A failed restart is reported, and nothing is undone.
  agent->reconnect_result = std::unexpected(CoreError::config_error("no provider"));
  put(config_dir / "skills" / "tests.md", "x");
  // By the time the restart fails, the skill file is gone and the list has shrunk from tests,
  // review to review. The caller gets the restart's error although both changes stay.
  EXPECT_EQ(error_of("delete_skill", {{"name", "tests"}}), "Config error: no provider");
  EXPECT_FALSE(fs::exists(config_dir / "skills" / "tests.md"));
  EXPECT_NE(read_file(config_path()).find("default_skills = [\"review\"]\n"), std::string::npos);

  // No embedded agent: the rewrite stands, the restart cannot happen.
  state.remove_connection("embedded");
  // The file is put back because each delete needs one to remove; this one takes the last entry
  // and leaves an empty list.
  put(config_dir / "skills" / "review.md", "x");
  EXPECT_EQ(error_of("delete_skill", {{"name", "review"}}),
            "connection 'embedded' not found or offline");
  EXPECT_NE(read_file(config_path()).find("default_skills = []\n"), std::string::npos);
  // Restarting directly gives the same message, so the delete passes on the restart's error as it
  // is.
  EXPECT_EQ(error_of("restart_agent"), "connection 'embedded' not found or offline");
}

}  // namespace
}  // namespace tarnwick::commands::test
