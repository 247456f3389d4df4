#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "search/walker.hpp"
#include "search/search.hpp"
#include "tree_fixture.hpp"

namespace tarnwick::search {
namespace {

using test::search;

std::string repeat_lines(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line + "\n";
  return out;
}

TEST(Search, ResultTexts) {
  test::Tree t;
  t.write("src/notes.txt", "one\n  two needle  \t\r\nthree\nneedle\xC2\xA0\n");
  t.write("other.txt", "nothing here\n");
  // Paths are shown relative to the searched directory.
  EXPECT_EQ(search(t.path("src"), "needle"), "notes.txt:2:   two needle\nnotes.txt:4: needle");
  EXPECT_EQ(search(t.root(), "three"), "src/notes.txt:3: three");
  // A single file shows its whole path.
  EXPECT_EQ(search(t.path("src/notes.txt"), "one"), t.path("src/notes.txt") + ":1: one");
  EXPECT_EQ(search(t.root(), "absent"), "(no matches found)");
  EXPECT_EQ(search(t.path("missing"), "one"), "(no matches found)");
  EXPECT_EQ(search(t.path("missing/deeper"), "one"), "(no matches found)");

  test::Helpers helpers;
  auto bad = run_search(SearchRequest{"(", t.root(), false}, helpers.parallelism(1));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(CoreError::Kind::ToolExecutionError));
  EXPECT_EQ(bad.error().text(), "Invalid pattern '(': missing ): (");
  // Even where nothing could be searched.
  EXPECT_FALSE(run_search(SearchRequest{"(", t.path("missing"), false}, helpers.parallelism(1)));
}

TEST(Search, CaseInsensitiveFlag) {
  test::Tree t;
  t.write("a.txt", "FOO\nfoo\nbar\n");
  EXPECT_EQ(search(t.root(), "foo", true), "a.txt:1: FOO\na.txt:2: foo");
  EXPECT_EQ(search(t.root(), "foo", false), "a.txt:2: foo");
}

TEST(Search, LineLimit) {
  test::Tree t;
  t.write("a.txt", repeat_lines("hit", 150));
  t.write("b.txt", repeat_lines("hit", 50));
  const std::string exact = search(t.root(), "hit");
  EXPECT_TRUE(exact.ends_with("hit\n... [results truncated at 200 matches]")) << exact.substr(exact.size() - 80);
  EXPECT_EQ(std::count(exact.begin(), exact.end(), '\n'), 200);

  // An empty pattern takes the first 200 lines of the walk, then stops.
  t.write("c.txt", repeat_lines("more", 10));
  const std::string all = search(t.root(), "");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 200);
  EXPECT_TRUE(all.ends_with("\n... [results truncated at 200 matches]"));
}

TEST(Search, FileLimit) {
  test::Tree t;
  for (int i = 0; i < 5; ++i) t.write("d/f" + std::to_string(i), "x\n");
  const SearchLimits five{200, 5};
  // Exactly at the limit: the walk ends by itself.
  EXPECT_EQ(search(t.root(), "nothing", false, 1, five), "(no matches found)");
  t.write("d/f5", "x\n");
  EXPECT_EQ(search(t.root(), "nothing", false, 1, five),
            "(no matches found; search stopped after 5 files)");
  // Some lines, then the file limit.
  const std::string some = search(t.root(), "x", false, 1, five);
  EXPECT_EQ(std::count(some.begin(), some.end(), '\n'), 5) << some;
  EXPECT_TRUE(some.ends_with("\n... [results truncated: search stopped after 5 files]")) << some;
}

TEST(Search, TextHandling) {
  test::Tree t;
  t.write("nul.txt", std::string("keep one\nkeep two\0keep three\nkeep four\n", 38));
  t.write("bom8.txt", "\xEF\xBB\xBFkeep first\n");
  // "keep" in UTF-16 with either byte order, a surrogate pair and CRLF.
  t.write("le.txt", std::string("\xFF\xFEk\0e\0e\0p\0 \0\0\xD8\0\xDF\r\0\n\0", 20));
  t.write("be.txt", std::string("\xFE\xFF\0k\0e\0e\0p\0\n", 12));
  t.write("bad.txt", "keep ok\nkeep \xFF bad\nkeep never\n");
  t.write("crlf.txt", "keep crlf  \r\n\r\n");
  t.write("nonl.txt", "x\nkeep no newline");
  const std::string result = search(t.root(), "keep");
  auto has = [&](const std::string& line) {
    return ("\n" + result + "\n").find("\n" + line + "\n") != std::string::npos;
  };
  EXPECT_TRUE(has("nul.txt:1: keep one")) << result;
  EXPECT_TRUE(has("nul.txt:2: keep two"));
  EXPECT_EQ(result.find("keep three"), std::string::npos);
  EXPECT_EQ(result.find("keep four"), std::string::npos);
  EXPECT_TRUE(has("bom8.txt:1: keep first"));
  EXPECT_TRUE(has("le.txt:1: keep \xF0\x90\x8C\x80"));
  EXPECT_TRUE(has("be.txt:1: keep"));
  EXPECT_TRUE(has("bad.txt:1: keep ok"));
  EXPECT_EQ(result.find("never"), std::string::npos);  // the bad line ended that file
  EXPECT_TRUE(has("crlf.txt:1: keep crlf"));
  EXPECT_TRUE(has("nonl.txt:2: keep no newline"));
  // A UTF-8 mark is no part of the first line.
  EXPECT_EQ(search(t.path("bom8.txt"), "^keep"), t.path("bom8.txt") + ":1: keep first");
}

TEST(Search, LongFilesAndLinesAcrossReadBlocks) {
  test::Tree t;
  std::string text;
  for (int i = 1; i <= 40000; ++i) {
    text += i % 9999 == 0 ? "line " + std::to_string(i) + " mark\n" : "filler text line\n";
  }
  text += std::string(300000, 'y') + " mark\n" + "mark last";
  t.write("big.txt", text);
  const std::string result = search(t.root(), "mark");
  EXPECT_TRUE(result.starts_with("big.txt:9999: line 9999 mark\nbig.txt:19998: line 19998 mark\n"
                                 "big.txt:29997: line 29997 mark\nbig.txt:39996: line 39996 mark\n"
                                 "big.txt:40001: yyy"))
      << result.substr(0, 200);
  EXPECT_TRUE(result.ends_with("y mark\nbig.txt:40002: mark last"));
}

TEST(Search, WalkSkipsHiddenIgnoredAndLinkedEntries) {
  test::Tree t;
  t.mkdir("repo/.git");
  t.write("repo/.git/config", "hit\n");
  t.write("repo/.hidden", "hit\n");
  t.write("repo/.cache/x", "hit\n");
  t.write("repo/.gitignore", "ignored.txt\nbuild/\n");
  t.write("repo/ignored.txt", "hit\n");
  t.write("repo/build/out.txt", "hit\n");
  t.write("repo/kept.txt", "hit\n");
  t.write("elsewhere/target.txt", "hit\n");
  t.symlink(t.path("elsewhere/target.txt"), "repo/link.txt");
  t.symlink(t.path("elsewhere"), "repo/linkdir");
  ASSERT_EQ(::mkfifo(t.path("repo/fifo").c_str(), 0600), 0);
  EXPECT_EQ(search(t.path("repo"), "hit"), "kept.txt:1: hit");
  // The root itself is searched even when hidden or ignored.
  EXPECT_EQ(search(t.path("repo/.cache"), "hit"), "x:1: hit");
  EXPECT_EQ(search(t.path("repo/build"), "hit"), "out.txt:1: hit");
  EXPECT_EQ(search(t.path("repo/ignored.txt"), "hit"), t.path("repo/ignored.txt") + ":1: hit");
  EXPECT_EQ(search(t.path("repo/fifo"), "hit"), "(no matches found)");
}

TEST(Walker, OpensOnlyRegularFilesWithoutFollowingLinks) {
  test::Tree t;
  t.write("real.txt", "hit\n");
  t.symlink(t.path("real.txt"), "link.txt");
  ASSERT_EQ(::mkfifo(t.path("fifo").c_str(), 0600), 0);
  const Opener open = open_by_path();
  const int fd = open_regular_file(open, t.path("real.txt"));
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(open_regular_file(open, t.path("link.txt")), -1);
  EXPECT_EQ(open_regular_file(open, t.path("fifo")), -1);  // returns at once
  EXPECT_EQ(open_regular_file(open, t.root()), -1);
}

// A stop set while the walk runs ends it at the next directory or file each
// thread takes on: a cancelled search does not go on through the tree. The
// stop is set from inside the walk (at the 20th open). Opens counted before
// the store may be many (the storing thread can be paused between its count
// and its store while the others go on), so the bound is on the opens that
// begin with the stop already seen: each thread checks it before each item,
// and reads of one atomic never go back to an older value, so a thread has at
// most the one item it had passed its check for; the storing thread has none.
TEST(Search, AStopEndsTheWalkAtTheNextFile) {
  test::Tree t;
  for (int d = 0; d < 8; ++d) {
    for (int f = 0; f < 50; ++f) t.write("d" + std::to_string(d) + "/f" + std::to_string(f), "x\n");
  }
  for (std::size_t threads : {1u, 4u}) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto opens = std::make_shared<std::atomic<int>>(0);
    auto opens_after_stop = std::make_shared<std::atomic<int>>(0);
    const Opener by_path = open_by_path();
    SearchRequest request{"x", t.root(), false,
                          [=](const std::string& path, int flags) {
                            if (stop->load()) {
                              ++*opens_after_stop;
                            } else if (++*opens == 20) {
                              stop->store(true);
                            }
                            return by_path(path, flags);
                          },
                          stop};
    test::Helpers helpers;
    auto outcome = run_search(request, helpers.parallelism(threads));
    ASSERT_FALSE(outcome) << threads;
    EXPECT_EQ(outcome.error().display(), "Tool execution error: search cancelled");
    EXPECT_LE(opens_after_stop->load(), static_cast<int>(threads) - 1) << threads << " threads";
  }
}

// The walk order is depth first in listing order, whatever the threads do;
// compared over a tree large enough to keep every thread busy, under both
// limits, cut at different places.
TEST(Search, ParallelResultEqualsSingleThreaded) {
  test::Tree t;
  for (int d = 0; d < 12; ++d) {
    const std::string dir = "d" + std::to_string(d);
    if (d % 4 == 0) t.write(dir + "/.gitignore", "*.skip\n");
    for (int s = 0; s < 6; ++s) {
      for (int f = 0; f < 12; ++f) {
        const std::string name = dir + "/s" + std::to_string(s) + "/f" + std::to_string(f);
        std::string body;
        for (int l = 0; l < (f * 7 + s * 3 + d) % 40; ++l) {
          body += (l + f + s + d) % 11 == 0 ? "match " + name + "\n" : "other\n";
        }
        t.write(name + ((f % 5 == 0) ? ".skip" : ".txt"), body);
      }
    }
  }
  t.mkdir(".git");
  for (const SearchLimits limits : {SearchLimits{}, SearchLimits{100000, 100000},
                                    SearchLimits{100000, 333}, SearchLimits{7, 100000}}) {
    for (const char* pattern : {"match", "^match d1", "\\w+ d\\d/s[0-2]"}) {
      const std::string one = search(t.root(), pattern, false, 1, limits);
      for (int round = 0; round < 3; ++round) {
        for (std::size_t threads : {2u, 8u}) {
          ASSERT_EQ(search(t.root(), pattern, false, threads, limits), one)
              << pattern << " with " << threads << " threads, limits " << limits.max_lines << "/"
              << limits.max_files;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::search
