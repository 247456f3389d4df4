/*
 * Checks replacing a file through a temporary file that is renamed over the target, and also
 * reading whole files, making private directories and waiting for a lock. The tests judge by what
 * is left on disk, namely texts, mode bits and directory entries, and by the error's text. The
 * first two take their option sets from every_replacement(), so a new option value has to be added
 * there to be covered. Tests that compare modes set the umask first, since the results depend on
 * it.
 */
#include "platform/files.hpp"

#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sorted because a directory is listed in no particular order, while the tests compare with fixed
// lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// A file-size limit makes every write past it fail (EFBIG), as a full disk
// does; the signal it would raise is ignored meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // The default action of SIGXFSZ ends the process, so it has to be ignored before the limit is
    // lowered.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. A process without privileges could not raise the hard limit
    // again, and the destructor has to restore the old state.
    rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit goes back first, so that the signal's old handling never meets the lowered limit.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

// Every combination of the writer's options, named.
std::vector<std::pair<std::string, Replacement>> every_replacement() {
  // Two names, three modes and the user-file flag give 2 * 3 * 2 = 12 entries.
  std::vector<std::pair<std::string, Replacement>> ways;
  for (TempName name : {TempName::Fixed, TempName::Unique}) {
    for (auto [mode, mode_name] : {std::pair{FileMode::Umask, "umask"}, std::pair{FileMode::Private, "private"},
                                   std::pair{FileMode::Kept, "kept"}}) {
      for (bool user_file : {false, true}) {
        ways.emplace_back(fmt::format("{} {}{}", name == TempName::Fixed ? "fixed" : "unique", mode_name,
                                      user_file ? " user file" : ""),
                          Replacement{.temporary = name, .mode = mode, .user_file = user_file});
      }
    }
  }
  return ways;
}

TEST(FilesTest, AFailedReplacementLeavesTheTargetAndNoTemporaryFile) {
  for (const auto& [name, how] : every_replacement()) {
    SCOPED_TRACE(name);
    const auto replace = [how](const fs::path& target, std::string_view bytes) {
      return replace_file(target, bytes, how);
    };
    test::TempDir dir;
    const fs::path target = dir / "x.json";
    std::ofstream(target) << "old";
    {
      // At most 16 of the 64 bytes fit, so writing fails part of the way. The limit holds for the
      // whole process, and the block ends it before the replacement that has to succeed.
      const FileSizeLimit full(16);
      auto written = replace(target, std::string(64, 'n'));
      ASSERT_FALSE(written);
      // The text has to name the write, so a failure to open or to rename would not pass for this
      // one.
      EXPECT_NE(written.error().display().find("write"), std::string::npos) << written.error().display();
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"x.json"});
    EXPECT_EQ(read_text_file(target).value(), "old");

    // A directory that is not empty in the target's place: refused as no
    // regular file, or written and then not renamed.
    fs::create_directories(dir / "d.json" / "inside");
    EXPECT_FALSE(replace(dir / "d.json", "new"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"d.json", "x.json"}));

    // Nothing is made in a directory that does not exist.
    EXPECT_FALSE(replace(dir / "no-such-dir" / "x.json", "new"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"d.json", "x.json"}));

    // The same options now succeed after three failures, so none of them left anything behind that
    // blocks the next attempt.
    ASSERT_TRUE(replace(target, "new"));
    EXPECT_EQ(read_text_file(target).value(), "new");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"d.json", "x.json"}));
  }
}

TEST(FilesTest, TheOptionsChooseTheTemporaryNameAndTheMode) {
  // The umask most systems have: a file made the ordinary way would be 644.
  const test::ScopedUmask usual_umask(022);
  // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  const std::string fixed_name = R"(x\.json\.tmp)";
  // The process id and the UUID keep two writers of the same target from sharing one temporary
  // file.
  const std::string unique_name = R"(x\.json\.)" + std::to_string(::getpid()) + R"(\.)" + uuid + R"(\.tmp)";
  // The mode of a new file, then of one replaced over a file of mode 640.
  const std::map<FileMode, std::string> modes{
      {FileMode::Umask, "644 644"}, {FileMode::Private, "600 600"}, {FileMode::Kept, "600 640"}};
  for (const auto& [name, how] : every_replacement()) {
    if (how.user_file) continue;  // the user's files have a table of their own
    SCOPED_TRACE(name);
    test::TempDir dir;
    const fs::path target = dir / "x.json";
    ASSERT_TRUE(replace_file(target, "new", how));
    std::string outcome = test::mode_text(target);
    ::chmod(target.c_str(), 0640);
    // The target now has mode 640. With Umask the result is 666 without the bits of 022, which is
    // 644 both times; Private gives 600 both times; Kept gives 600 for the new file and takes over
    // 640 here.
    ASSERT_TRUE(replace_file(target, "newer", how));
    EXPECT_EQ(outcome + " " + test::mode_text(target), modes.at(how.mode));
    EXPECT_EQ(read_text_file(target).value(), "newer");

    // The rename that fails names the temporary file it tried.
    fs::remove(target);
    // A file cannot be renamed over a directory, so the temporary file is written and the last
    // step fails.
    fs::create_directories(target / "inside");
    auto blocked = replace_file(target, "x", how);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(std::regex_search(blocked.error().display(),
                                  std::regex("rename .*/" +
                                             (how.temporary == TempName::Fixed ? fixed_name : unique_name) + " to ")))
        << blocked.error().display();

    // A link in the fixed temporary name's place is never written through.
    fs::remove_all(target);
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_symlink(elsewhere, dir / "x.json.tmp");
    auto through_link = replace_file(target, "x", how);
    // The link occupies the fixed name, so that variant has to fail. The unique name is a
    // different one and the call succeeds.
    EXPECT_EQ(through_link.has_value(), how.temporary == TempName::Unique);
    EXPECT_FALSE(fs::exists(elsewhere));
  }
}

TEST(FilesTest, OnlyRegularFilesAreReadWholeAndAFifoDoesNotBlock) {
  test::TempDir dir;
  const fs::path fifo = dir / "x.json";
  // Opening a FIFO for reading normally waits until a writer opens it, and none ever does here, so
  // a reader that waited would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (auto read : {&read_file_bytes, &read_text_file}) {
    auto bytes = read(fifo, FollowLinks::Yes);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().display(), "IO error: read " + fifo.string() + ": not a regular file");
  }
  auto directory = read_file_bytes(dir.path(), FollowLinks::Yes);
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().display().find("Is a directory"), std::string::npos);
}

TEST(FilesTest, AUserFileIsReplacedWhereItLivesKeepingItsModeAndNothingElseIsWrittenTo) {
  // The umask most systems have: a file made the ordinary way would be 644.
  const test::ScopedUmask usual_umask(022);
  struct Case {
    // The wording counts: a label that ends in "link" makes the check after the call expect the
    // target to be a symbolic link still.
    std::string label;
    std::function<void(const fs::path& target, const fs::path& elsewhere)> place;
    FileMode mode;
    std::string outcome;  // "<mode of the file replaced> <its text>" or the error
  };
  // Returns a placing function that writes a file of the given mode and ignores the second path.
  const auto plain = [](mode_t mode) {
    return [mode](const fs::path& target, const fs::path&) {
      std::ofstream(target) << "old";
      ::chmod(target.c_str(), mode);
    };
  };
  // A "{}" in an outcome stands for the target's path. A new user file gets 600 even when the mode
  // is to be kept, as there is none to keep. In the link case 604 is neither 600 nor the usual
  // 644, so it can only come from the file the link leads to.
  const std::vector<Case> cases{
      {"new", [](const fs::path&, const fs::path&) {}, FileMode::Kept, "600 new"},
      {"mode kept", plain(0640), FileMode::Kept, "640 new"},
      {"private whatever it was", plain(0644), FileMode::Private, "600 new"},
      {"through a link",
       [](const fs::path& target, const fs::path& elsewhere) {
         std::ofstream(elsewhere) << "old";
         ::chmod(elsewhere.c_str(), 0604);
         fs::create_symlink(elsewhere, target);
       },
       FileMode::Kept, "604 new"},
      {"fifo", [](const fs::path& target, const fs::path&) { ::mkfifo(target.c_str(), 0600); }, FileMode::Kept,
       "IO error: write {}: not a regular file"},
      {"directory", [](const fs::path& target, const fs::path&) { fs::create_directory(target); }, FileMode::Kept,
       "IO error: write {}: not a regular file"},
      {"dangling link",
       [](const fs::path& target, const fs::path& elsewhere) { fs::create_symlink(elsewhere, target); },
       FileMode::Kept, "IO error: resolve {}: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    const fs::path target = dir / "skill.md";
    const fs::path elsewhere = dir / "real.md";
    c.place(target, elsewhere);
    // is_symlink looks at the link itself, so it is true for the dangling one too. The path is
    // read only after a successful replacement.
    const fs::path replaced = fs::is_symlink(target) ? elsewhere : target;
    auto written = replace_file(target, "new", {.mode = c.mode, .user_file = true});
    const std::string outcome = written ? test::mode_text(replaced) + " " + read_text_file(replaced).value()
                                        : written.error().display();
    // The pattern is known only at run time, hence fmt::runtime. Outcomes without "{}" come
    // through unchanged.
    EXPECT_EQ(outcome, fmt::format(fmt::runtime(c.outcome), target.native()));
    // A link stays a link, and no temporary file is left either way.
    EXPECT_EQ(fs::is_symlink(target), c.label.ends_with("link"));
    for (const auto& entry : fs::directory_iterator(dir.path()))
      EXPECT_FALSE(entry.path().native().ends_with(".tmp")) << entry.path();
  }
}

TEST(FilesTest, PrivateDirectoriesAreMadeWithEveryMissingParent) {
  const test::ScopedUmask usual_umask(022);
  test::TempDir dir;
  fs::create_directory(dir / "kept");
  ::chmod((dir / "kept").c_str(), 0755);
  // Only what is missing is made private: "kept" stays at 755, while "a" and "b" get 700, although
  // this umask would allow 755. The second call finds everything in place and succeeds.
  ASSERT_TRUE(create_private_directories(dir / "kept/a/b"));
  ASSERT_TRUE(create_private_directories(dir / "kept/a/b"));
  EXPECT_EQ(test::mode_text(dir / "kept") + " " + test::mode_text(dir / "kept/a") + " " + test::mode_text(dir / "kept/a/b"), "755 700 700");
  std::ofstream(dir / "file") << "";
  auto blocked = create_private_directories(dir / "file");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().display(), "IO error: create " + (dir / "file").string() + ": File exists (os error 17)");
}

TEST(FilesTest, ALockHeldElsewhereIsWaitedForABoundedTime) {
  test::TempDir dir;
  // Two separate opens, because flock locks belong to the open file description: a duplicate of
  // one descriptor would share its lock and never have to wait.
  UniqueFd holder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd waiter(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  // The result holds a bool: false means the time ran out with the lock still held elsewhere.
  EXPECT_EQ(lock_exclusive(waiter.get(), 20ms, dir.path()), false);
  ::flock(holder.get(), LOCK_UN);
  EXPECT_EQ(lock_exclusive(waiter.get(), 20ms, dir.path()), true);
  // Here EXPECT_FALSE tests that there is no value at all: a bad descriptor is an error, not a
  // wait that ran out.
  EXPECT_FALSE(lock_exclusive(-1, 20ms, dir.path()));
}

}  // namespace
}  // namespace tarnwick::platform
