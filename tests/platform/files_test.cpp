#include "platform/files.hpp"

#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

TEST(FilesTest, AFailedReplacementLeavesTheTargetAndNoTemporaryFile) {
  using Replace = std::function<Result<void>(const fs::path&, std::string_view)>;
  const std::vector<std::pair<const char*, Replace>> ways{
      {"replace_file", &replace_file},
      {"write_atomically", &write_atomically},
      {"replace_user_file",
       [](const fs::path& target, std::string_view bytes) { return replace_user_file(target, bytes, KeepMode::Yes); }}};
  for (const auto& [name, replace] : ways) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    const fs::path target = dir / "x.json";
    std::ofstream(target) << "old";
    {
      const FileSizeLimit full(16);
      auto written = replace(target, std::string(64, 'n'));
      ASSERT_FALSE(written);
      EXPECT_NE(written.error().display().find("write"), std::string::npos) << written.error().display();
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"x.json"});
    EXPECT_EQ(read_text_file(target).value(), "old");

    // A rename that fails: the target is a directory that is not empty.
    fs::create_directories(dir / "d.json" / "inside");
    EXPECT_FALSE(replace(dir / "d.json", "new"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"d.json", "x.json"}));

    ASSERT_TRUE(replace(target, "new"));
    EXPECT_EQ(read_text_file(target).value(), "new");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"d.json", "x.json"}));
  }
}

TEST(FilesTest, OnlyRegularFilesAreReadWholeAndAFifoDoesNotBlock) {
  test::TempDir dir;
  const fs::path fifo = dir / "x.json";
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
    std::string label;
    std::function<void(const fs::path& target, const fs::path& elsewhere)> place;
    KeepMode keep;
    std::string outcome;  // "<mode of the file replaced> <its text>" or the error
  };
  const auto plain = [](mode_t mode) {
    return [mode](const fs::path& target, const fs::path&) {
      std::ofstream(target) << "old";
      ::chmod(target.c_str(), mode);
    };
  };
  const std::vector<Case> cases{
      {"new", [](const fs::path&, const fs::path&) {}, KeepMode::Yes, "600 new"},
      {"mode kept", plain(0640), KeepMode::Yes, "640 new"},
      {"private whatever it was", plain(0644), KeepMode::No, "600 new"},
      {"through a link",
       [](const fs::path& target, const fs::path& elsewhere) {
         std::ofstream(elsewhere) << "old";
         ::chmod(elsewhere.c_str(), 0604);
         fs::create_symlink(elsewhere, target);
       },
       KeepMode::Yes, "604 new"},
      {"fifo", [](const fs::path& target, const fs::path&) { ::mkfifo(target.c_str(), 0600); }, KeepMode::Yes,
       "IO error: write {}: not a regular file"},
      {"directory", [](const fs::path& target, const fs::path&) { fs::create_directory(target); }, KeepMode::Yes,
       "IO error: write {}: not a regular file"},
      {"dangling link",
       [](const fs::path& target, const fs::path& elsewhere) { fs::create_symlink(elsewhere, target); },
       KeepMode::Yes, "IO error: resolve {}: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    const fs::path target = dir / "skill.md";
    const fs::path elsewhere = dir / "real.md";
    c.place(target, elsewhere);
    const fs::path replaced = fs::is_symlink(target) ? elsewhere : target;
    auto written = replace_user_file(target, "new", c.keep);
    const std::string outcome = written ? test::mode_text(replaced) + " " + read_text_file(replaced).value()
                                        : written.error().display();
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
  UniqueFd holder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd waiter(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  EXPECT_EQ(lock_exclusive(waiter.get(), 20ms, dir.path()), false);
  ::flock(holder.get(), LOCK_UN);
  EXPECT_EQ(lock_exclusive(waiter.get(), 20ms, dir.path()), true);
  EXPECT_FALSE(lock_exclusive(-1, 20ms, dir.path()));
}

}  // namespace
}  // namespace tarnwick::platform
