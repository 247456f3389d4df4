/*
 * Checks how the JSON file of connection records is read, rewritten and protected, using real
 * files in temporary directories. The tests put raw text in place, call the load, save or update
 * function, and compare the outcome with the bytes, mode or directory entries on disk. A failed
 * update has to report the same error as a failed load and leave the target alone, and updates
 * from several threads must not lose one another's records.
 */
#include "commands/connection_records.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "commands/whole_file.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::commands {
namespace {

using test::read_file;
using test::write_file;

namespace fs = std::filesystem;

// The mask keeps the set-id and sticky bits beside the ordinary ones, so comparing with 0600 is an
// exact match.
fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

// Only the target may be left in the directory: a stray temporary file would
// be a second copy of the tokens.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order, so sorting is what makes the result comparable.
  std::ranges::sort(names);
  return names;
}

TEST(ConnectionRecords, FilesThatReadAsNoRecords) {
  test::TempDir dir;
  const fs::path file = dir / "connections.json";
  EXPECT_EQ(load_connection_records(file), Records{}) << "no file";
  // The fourth text holds multi-byte UTF-8 besides its newline, so skipping ASCII blanks alone
  // would not reduce it to nothing.
  for (const std::string text : {"", "[]", "\n\n  \t", "\xc2\xa0\n\xe2\x80\xa8", " [ ] \n"}) {
    write_file(file, text);
    EXPECT_EQ(load_connection_records(file), Records{}) << "text: " << text;
  }
}

TEST(ConnectionRecords, ReadsTokensLeniantlyAndRewritesCanonically) {
  test::TempDir dir;
  const fs::path file = dir / "connections.json";
  write_file(
      file,
      R"([{"id":"a","name":"Lab \"1\"","url":"http://h","auth_token":null,"colour":{"x":[1]}},)"
      R"({"url":"wss://é","auth_token":"t","name":"","id":"b"}])"
      "\n");
  const Records expected{{"a", "Lab \"1\"", "http://h", std::nullopt}, {"b", "", "wss://é", "t"}};
  ASSERT_EQ(load_connection_records(file), expected);

  // An edit that changes nothing still rewrites the file, which drops colour and the null token
  // and puts the keys in a fixed order.
  ASSERT_TRUE(update_connection_records(file, [](Records&) {}));
  EXPECT_EQ(read_file(file),
            "[\n"
            "  {\n"
            "    \"id\": \"a\",\n"
            "    \"name\": \"Lab \\\"1\\\"\",\n"
            "    \"url\": \"http://h\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"b\",\n"
            "    \"name\": \"\",\n"
            "    \"url\": \"wss://é\",\n"
            "    \"auth_token\": \"t\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(load_connection_records(file), expected);

  ASSERT_TRUE(save_connection_records(file, {}));
  EXPECT_EQ(read_file(file), "[]");
}

// A file the reader refuses fails every update and is left exactly as it was:
// an edit must never replace the user's connections with an empty list.
TEST(ConnectionRecords, UnreadableFilesFailAndSurviveUpdates) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1. In the first text the object's closing brace is character 22, the point
  // where url is known to be missing; in the second, character 36 is the closing quote of the
  // repeated id key.
  const std::vector<Case> cases{
      {R"([{"id":"a","name":"n"}])", "missing field `url` at line 1 column 22"},
      {R"([{"id":"a","name":"n","url":"u","id":"b"}])", "duplicate field `id` at line 1 column 36"},
      {R"([{"id":"a","name":"n","url":"u"}] x)", "trailing characters at line 1 column 35"},
      {R"([{"id":"a","name":"n","url":"u"})", "EOF while parsing a list at line 1 column 32"},
      {R"({"id":"a"})", "invalid type: map, expected a sequence at line 1 column 1"},
      {"[\xff]", "stream did not contain valid UTF-8"},
  };
  test::TempDir dir;
  const fs::path file = dir / "connections.json";
  for (const Case& c : cases) {
    write_file(file, c.text);
    auto loaded = load_connection_records(file);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_TRUE(loaded.error().ends_with(c.error)) << loaded.error();
    // Stays false only if the callback is not run at all; running it would also empty the list.
    bool changed = false;
    auto updated = update_connection_records(file, [&](Records& records) {
      changed = true;
      records.clear();
    });
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), loaded.error());
    EXPECT_FALSE(changed);
    EXPECT_EQ(read_file(file), c.text);
  }
}

TEST(ConnectionRecords, DirectoryInPlaceOfTheFile) {
  test::TempDir dir;
  const fs::path file = dir / "connections.json";
  fs::create_directory(file);
  auto loaded = load_connection_records(file);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("read " + file.string() + ": ")) << loaded.error();
  auto updated = update_connection_records(file, [](Records&) {});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), loaded.error());
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"connections.json"});
}

TEST(ConnectionRecords, EveryWriteLeavesMode0600AndNoTemporaryFile) {
  test::TempDir dir;
  const fs::path file = dir / "connections.json";
  const mode_t old_umask = ::umask(0);  // the widest umask must not widen the file
  ASSERT_TRUE(save_connection_records(file, {{"a", "n", "u", "secret"}}));
  EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);

  write_file(file, "[]");
  // Widens the existing file first, so the mode check below fails if the update carries the old
  // mode over.
  fs::permissions(file, fs::perms(0644));
  ASSERT_TRUE(update_connection_records(file, [](Records& records) {
    records.push_back({"b", "n", "u", "t"});
  }));
  ::umask(old_umask);
  EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"connections.json"});

  // No directory to write into: the system's text, and nothing left behind.
  const fs::path nowhere = dir / "missing" / "connections.json";
  auto failed = save_connection_records(nowhere, {});
  ASSERT_FALSE(failed);
  // The dot after the path shows that the name which could not be created is the target plus a
  // suffix, not the target itself.
  EXPECT_TRUE(failed.error().starts_with("create " + nowhere.string() + ".")) << failed.error();
  EXPECT_TRUE(failed.error().ends_with(": No such file or directory (os error 2)"))
      << failed.error();
}

TEST(ConnectionRecords, ConcurrentUpdatesKeepEveryChange) {
  test::TempDir dir;
  const fs::path file = dir / "connections.json";
  constexpr int kWriters = 8;
  std::vector<std::jthread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // i is captured by value because the loop variable changes while the threads run; it makes ids
    // such as 3-4 unique to one writer.
    writers.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        auto id = std::to_string(i) + "-" + std::to_string(j);
        ASSERT_TRUE(update_connection_records(file, [&](Records& records) {
          records.push_back({id, "", "u", {}});
        }));
      }
    });
  }
  // Destroying a jthread joins it, so every update has finished before the file is read.
  writers.clear();
  auto records = load_connection_records(file);
  ASSERT_TRUE(records);
  // 8 writers with 5 updates each give 40 records; two updates that started from the same old list
  // would leave fewer.
  EXPECT_EQ(records->size(), std::size_t{kWriters * 5});
}

}  // namespace
}  // namespace tarnwick::commands
