// A directory inside the work directory is swapped, again and again, with a
// link to a directory outside it while the file tools run on paths below it.
// Whatever moment the check and the open fall on, nothing outside may be read,
// listed or written. Run over openat2 and over the component walk.

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/dir_handle.hpp"
#include "tools/edit_file.hpp"
#include "tools/list_dir.hpp"
#include "tools/read_file.hpp"
#include "tools/write_file.hpp"
#include "tools_fixture.hpp"

namespace tarnwick::tools::testing {
namespace {

class SwapRaceTest : public ToolsTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { platform::set_openat2_enabled_for_testing(GetParam()); }
  void TearDown() override { platform::set_openat2_enabled_for_testing(true); }
};

TEST_P(SwapRaceTest, NothingOutsideIsEverReached) {
  const fs::path outside = work_.parent_path() / "outside";
  fs::create_directory(outside);
  std::ofstream(outside / "file.txt") << "SECRET inside\n";
  std::ofstream(outside / "only_outside") << "";
  put("sub/file.txt", "plain inside\n");
  fs::create_directory_symlink(outside, work_ / "alt");

  // Swaps "sub" (a directory) and "alt" (the link) atomically, as fast as it can.
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread flipper([&] {
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, (work_ / "sub").c_str(), AT_FDCWD, (work_ / "alt").c_str(),
                      RENAME_EXCHANGE) == 0) {
        ++swaps;
      }
    }
  });

  ReadFileTool read;
  WriteFileTool write;
  EditFileTool edit;
  ListDirTool list;
  int succeeded = 0, refused = 0;
  auto tally = [&](const Result<std::string>& outcome) { ++(outcome ? succeeded : refused); };
  constexpr int kRounds = 400;
  for (int round = 0; round < kRounds; ++round) {
    auto text = run(read, R"({"path":"sub/file.txt"})");
    if (text) {
      EXPECT_FALSE(text->contains("SECRET")) << *text;
    }
    tally(text);
    tally(run(write, R"({"path":"sub/new.txt","content":"written"})"));
    tally(run(write, R"({"path":"sub/deeper/new.txt","content":"written"})"));
    tally(run(edit, R"({"path":"sub/file.txt","old_string":"inside","new_string":"inside"})"));
    tally(run(edit, R"({"path":"sub/file.txt","old_string":"inside","new_string":"INSIDE"})"));
    tally(run(edit, R"({"path":"sub/file.txt","old_string":"INSIDE","new_string":"inside"})"));
    auto listing = run(list, R"({"path":"sub"})");
    if (listing) {
      EXPECT_FALSE(listing->contains("only_outside")) << *listing;
    }
    tally(listing);
  }
  stop = true;
  flipper.join();

  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(outside)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"file.txt", "only_outside"}));
  EXPECT_EQ(slurp(outside / "file.txt"), "SECRET inside\n");
  // The race was run, not sidestepped: both outcomes occurred.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(succeeded, 0);
  EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, SwapRaceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

}  // namespace
}  // namespace tarnwick::tools::testing
