/*
 * Checks opening files and creating directories through a handle that must stay beneath its root
 * and follow no symbolic link. Each test runs twice, with openat2 enabled and disabled, and
 * expects the same results and error texts both times. The constructor builds the tree, SetUp
 * chooses the variant before the test body runs, and TearDown enables openat2 again.
 */
#include "platform/dir_handle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

// root/ holds dir/file.txt, a file, and links to inside and outside places.
class DirHandleTest : public ::testing::TestWithParam<bool> {
 protected:
  DirHandleTest() : root_(temp_ / "root") {
    fs::create_directories(root_ / "dir");
    std::ofstream(root_ / "dir/file.txt") << "inside";
    std::ofstream(temp_ / "outside.txt") << "outside";
    fs::create_symlink(temp_ / "outside.txt", root_ / "out_link");
    // This link and the next lead to places inside the root. They are refused all the same, so the
    // rule is about links and not about where they end.
    fs::create_symlink("dir", root_ / "dir_link");
    fs::create_symlink("dir/file.txt", root_ / "file_link");
  }
  void SetUp() override { set_openat2_enabled_for_testing(GetParam()); }
  // The switch is not part of the test object, so it would otherwise stay off for tests that run
  // later in the process.
  void TearDown() override { set_openat2_enabled_for_testing(true); }

  // "ok" or the error's text.
  std::string open(std::string_view relative, int flags = O_RDONLY) {
    auto dir = DirHandle::open(root_.string());
    if (!dir) return dir.error().display();
    auto fd = dir->open_beneath(relative, flags, 0644);
    return fd ? "ok" : fd.error().display();
  }

  // Has to be declared before root_, whose initializer uses it.
  test::TempDir temp_;
  fs::path root_;
};

TEST_P(DirHandleTest, OpensOnlyBeneathWithoutLinks) {
  const std::string invalid = "IO error: Invalid argument (os error 22)";
  const std::string loop = "IO error: Too many levels of symbolic links (os error 40)";
  // A ".." is refused even where the path would end inside the root, and so is an absolute path to
  // a file inside it. The name with a NUL has its length given as 5; cut at the NUL it would be
  // "dir", which exists.
  const std::pair<std::string, std::string> cases[] = {
      {"dir/file.txt", "ok"},
      {"./dir//file.txt", "ok"},
      {".", "ok"},
      {"", "ok"},
      {"dir/missing", "IO error: No such file or directory (os error 2)"},
      {"dir/file.txt/x", "IO error: Not a directory (os error 20)"},
      {"../root/dir/file.txt", invalid},
      {"dir/../dir/file.txt", invalid},
      {(root_ / "dir/file.txt").string(), invalid},
      {std::string("dir\0x", 5), invalid},
      {"out_link", loop},
      {"file_link", loop},
      {"dir_link/file.txt", loop},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(open(path), expected) << path;
  // Creating through a link is refused as well, and nothing appears outside.
  EXPECT_EQ(open("out_link", O_WRONLY | O_CREAT | O_TRUNC), loop);
  EXPECT_EQ(open("dir_link/new.txt", O_WRONLY | O_CREAT), loop);
  EXPECT_EQ(open("dir/new.txt", O_WRONLY | O_CREAT), "ok");
  EXPECT_TRUE(fs::exists(root_ / "dir/new.txt"));
  // Following out_link with O_TRUNC would have emptied this file.
  std::ifstream in(temp_ / "outside.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside");
}

TEST_P(DirHandleTest, CreatesMissingDirectoriesOnly) {
  auto dir = DirHandle::open(root_.string());
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->create_dirs_beneath("dir/a/b/c"));
  EXPECT_TRUE(fs::is_directory(root_ / "dir/a/b/c"));
  // Directories that already exist are no error, and "." needs nothing made.
  EXPECT_TRUE(dir->create_dirs_beneath("dir/a"));
  EXPECT_TRUE(dir->create_dirs_beneath("."));
  auto through_link = dir->create_dirs_beneath("dir_link/x");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().display(), "IO error: Too many levels of symbolic links (os error 40)");
  auto through_file = dir->create_dirs_beneath("dir/file.txt/x");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().display(), "IO error: Not a directory (os error 20)");
  EXPECT_FALSE(dir->create_dirs_beneath("../up"));
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, DirHandleTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

}  // namespace
}  // namespace tarnwick::platform
