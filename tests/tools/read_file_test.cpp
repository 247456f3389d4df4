/*
 * Checks how a file's text is cut into windows of whole lines, and the notes that tell a caller
 * where to read on. The tool is run over local files and over a fake client file system, whose
 * answers carry no total line count. The last two tests call the window reader directly: one for
 * the limit on counting lines, one to hold pipe and segmented file reads to the result of reading
 * the same text from memory. The helpers build text whose line positions can be worked out by
 * arithmetic, so expected windows are plain substrings.
 */
#include "tools/read_file.hpp"

#include <fcntl.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "runtime/race.hpp"
#include "tools/edit_file.hpp"
#include "tools/line_window.hpp"
#include "tools_fixture.hpp"

namespace tarnwick::tools::testing {
namespace {

using ReadFileTest = ToolsTest;

// Width includes the newline: lines_of(2, 5) is "1...\n2...\n". Line n therefore starts at byte (n
// - 1) * width, which the substr offsets in the tests rely on. The number must fit in width - 1
// characters, or resize cuts digits off.
std::string lines_of(int count, int width) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string line = std::to_string(i + 1);
    line.resize(static_cast<std::size_t>(width - 1), '.');
    out += line + "\n";
  }
  return out;
}

// Suffix is " of N" when the total is known and empty when it is not. The numbers are 64-bit
// because the next offset can pass the u32 range of the arguments.
std::string lines_note(std::uint64_t from, std::uint64_t to, std::string_view suffix, std::uint64_t next) {
  return "[lines " + std::to_string(from) + "\u2013" + std::to_string(to) + std::string(suffix) +
         " shown; call again with offset=" + std::to_string(next) + " to read on]";
}

TEST_F(ReadFileTest, WindowsAndNotes) {
  struct Case {
    std::string content;
    // Spliced in straight after the path value, so it is empty or starts with a comma.
    std::string arguments;  // after "path"
    std::string expected;
  };
  const std::string three = "a\nb\nc\n";
  const std::string long_files = lines_of(3000, 50);
  // A last line without a newline still counts, so "a\nb" has 2 lines, "\n" has 1 and "" has 0. An
  // empty file read from the start is an empty success, but offset 2 on it is past the end. With
  // 60-byte lines, 1706 take 102,360 bytes and one more would reach 102,420, over the 102,400
  // limit. UTF-8 is judged only on the lines shown: the bad second line fails a full read, yet
  // offset 3 or limit 1 gets past it.
  const Case cases[] = {
      {three, "", "ok: a\nb\nc\n"},
      {three, R"(,"limit":2)", "ok: a\nb\n" + lines_note(1, 2, " of 3", 3)},
      {three, R"(,"offset":2,"limit":1)", "ok: b\n" + lines_note(2, 2, " of 3", 3)},
      {three, R"(,"offset":3)", "ok: c\n"},
      {three, R"(,"offset":4)", "ok: [offset 4 is past the end of the file, which has 3 lines]"},
      {three, R"(,"offset":4294967295,"limit":4294967295)",
       "ok: [offset 4294967295 is past the end of the file, which has 3 lines]"},
      {three, R"(,"offset":null,"limit":null)", "ok: a\nb\nc\n"},
      {"a\nb", R"(,"offset":2)", "ok: b"},
      {"a\nb", R"(,"offset":3)", "ok: [offset 3 is past the end of the file, which has 2 lines]"},
      {"a\nb", R"(,"limit":1)", "ok: a\n" + lines_note(1, 1, " of 2", 2)},
      {"a\n", R"(,"offset":2)", "ok: [offset 2 is past the end of the file, which has 1 lines]"},
      {"", "", "ok: "},
      {"", R"(,"offset":2)", "ok: [offset 2 is past the end of the file, which has 0 lines]"},
      {"\n", "", "ok: \n"},
      {"x\r\ny\r\n", R"(,"limit":1)", "ok: x\r\n" + lines_note(1, 1, " of 2", 2)},
      // 3,000 lines of 50 bytes: 2,048 whole lines fill the window exactly.
      {long_files, "", "ok: " + long_files.substr(0, 102400) + lines_note(1, 2048, " of 3000", 2049)},
      {long_files, R"(,"offset":2049)", "ok: " + long_files.substr(102400)},
      // A line that does not fit whole waits for the next call.
      {lines_of(2000, 60), "", "ok: " + lines_of(1706, 60) + lines_note(1, 1706, " of 2000", 1707)},
      {"ok\n\xFF\n", "", "Tool execution error: the file is not valid UTF-8 text"},
      {"ok\n\xFF\nfine\n", R"(,"offset":3)", "ok: fine\n"},
      {"ok\n\xFF\n", R"(,"limit":1)", "ok: ok\n" + lines_note(1, 1, " of 2", 2)},
  };
  for (const Case& c : cases) {
    // The same file is rewritten for each row, so no row depends on an earlier one.
    put("f.txt", c.content);
    ReadFileTool tool;
    EXPECT_EQ(shown(run(tool, R"({"path":"f.txt")" + c.arguments + "}")), c.expected)
        << c.arguments << " on " << c.content.substr(0, 20);
  }
}

TEST_F(ReadFileTest, LongFirstLineShowsItsStart) {
  ReadFileTool tool;
  // 'a' then two-byte characters: the 102,400th byte is the first half of one.
  std::string line = "a";
  for (int i = 0; i < 100000; ++i) line += "\xC3\xA9";
  put("long.txt", line + "\nshort\n");
  // The cut moves back to 102,399 bytes, which is 'a' and 51,199 whole two-byte characters, so the
  // text shown stays valid UTF-8.
  EXPECT_EQ(shown(run(tool, R"({"path":"long.txt"})")),
            "ok: " + line.substr(0, 102399) +
                "\n[line 1 of 2 is longer than 102400 bytes; only its start is shown; call again "
                "with offset=2 for the lines after it]");
  // With no line after the long one, the note offers no next offset.
  put("only.txt", std::string(200000, 'x'));
  EXPECT_EQ(shown(run(tool, R"({"path":"only.txt"})")),
            "ok: " + std::string(102400, 'x') +
                "\n[line 1 of 1 is longer than 102400 bytes; only its start is shown]");
}

TEST_F(ReadFileTest, ArgumentRulesComeBeforeThePath) {
  ReadFileTool tool;
  // Either path would fail by itself, one missing and one outside the work directory, so this
  // message shows that the zero was caught first.
  for (const char* arguments : {R"({"path":"missing","offset":0})", R"({"path":"/etc/passwd","limit":0})"}) {
    EXPECT_EQ(shown(run(tool, arguments)), "Invalid argument: offset and limit must be at least 1");
  }
  // Zero fits a u32 and is refused by a rule of its own; -1 does not fit and already fails in
  // parsing, with column 23 at its last digit.
  EXPECT_EQ(shown(run(tool, R"({"path":"f","offset":-1})")),
            "Parse error: failed to parse arguments: invalid value: integer `-1`, expected u32 at "
            "line 1 column 23");
  EXPECT_EQ(shown(run(tool, "")),
            "Parse error: failed to parse arguments: EOF while parsing a value at line 1 column 0");
  EXPECT_TRUE(run(tool, R"({"path":"nope.txt"})").error().is(CoreError::Kind::IoError));
  fs::create_directory(work_ / "dir");
  EXPECT_EQ(shown(run(tool, R"({"path":"dir"})")), "IO error: Is a directory (os error 21)");
}

// A FIFO must fail at once, not wait for a writer on a pool thread. Should the
// call hang, the test opens the writing end itself so that nothing stays
// blocked, and fails.
TEST_F(ReadFileTest, FifoFailsAtOnce) {
  ASSERT_EQ(::mkfifo((work_ / "pipe").c_str(), 0600), 0);
  // Races the call against ten seconds, and an empty race result becomes the "hung" error. The
  // inner lambda captures by reference, which holds because block_on does not return before the
  // coroutine is done.
  auto call = [&](const Tool& tool, std::string arguments) {
    return runtime_.block_on([&]() -> boost::asio::awaitable<Result<std::string>> {
      auto raced = co_await runtime::with_timeout(runtime::Clock(), std::chrono::seconds(10),
                                                  tool.call(arguments, context()));
      if (raced) co_return std::move(*raced);
      co_return std::unexpected(CoreError::other("hung"));
    }());
  };
  const auto released = [&] {
    // On Linux, opening a FIFO with O_RDWR succeeds at once even with no other end open, and it
    // gives a blocked reader its writer. A write-only non-blocking open would fail when nobody is
    // reading.
    const int fd = ::open((work_ / "pipe").c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  };
  ReadFileTool read;
  auto outcome = call(read, R"({"path":"pipe"})");
  released();
  EXPECT_EQ(shown(outcome), "IO error: not a regular file");
  // Editing has to read the file first, so it must refuse the pipe in the same way.
  EditFileTool edit;
  outcome = call(edit, R"({"path":"pipe","old_string":"a","new_string":"b"})");
  released();
  EXPECT_EQ(shown(outcome), "IO error: not a regular file");
}

TEST_F(ReadFileTest, ClientRoad) {
  auto client = std::make_shared<FakeClientFs>();
  ToolContext c = context();
  c.client_fs = client;
  ReadFileTool tool;
  const std::string f = (work_ / "f.txt").string();

  client->content = "one\ntwo\n";
  // Without a limit, a short answer is taken as the whole file and gets no note.
  EXPECT_EQ(shown(run(tool, R"({"path":"f.txt"})", c)), "ok: one\ntwo\n");
  // The fake gives its two lines whatever was asked, and the tool numbers them from the requested
  // offset: 3 and 4, then 5 next. The note has no total, since the client does not say how long
  // the file is.
  EXPECT_EQ(shown(run(tool, R"({"path":"./f.txt","offset":3,"limit":2})", c)),
            "ok: one\ntwo\n" + lines_note(3, 4, "", 5));
  // An ASSERT, because the checks below index into the list.
  ASSERT_EQ(client->reads.size(), 2u);
  EXPECT_EQ(client->reads[0].path, f);
  EXPECT_EQ(client->reads[0].line, std::nullopt);
  EXPECT_EQ(client->reads[0].limit, std::nullopt);
  EXPECT_EQ(client->reads[1].line, 3u);
  EXPECT_EQ(client->reads[1].limit, 2u);
  EXPECT_FALSE(fs::exists(f));  // nothing local was touched

  // The byte window also applies to what a client sends: 2,048 lines of 50 bytes fill 102,400.
  client->content = lines_of(3000, 50);
  EXPECT_EQ(shown(run(tool, R"({"path":"f.txt"})", c)),
            "ok: " + client->content.substr(0, 102400) + lines_note(1, 2048, "", 2049));
  // As many lines came back as were asked for, so more may follow and the note offers offset 6,
  // although the content ends here.
  client->content = lines_of(5, 10);
  EXPECT_EQ(shown(run(tool, R"({"path":"f.txt","limit":5})", c)),
            "ok: " + client->content + lines_note(1, 5, "", 6));
  // 64-bit arithmetic: the next offset after line 4294967295 is 4294967296.
  client->content = "x\n";
  EXPECT_EQ(shown(run(tool, R"({"path":"f.txt","offset":4294967295,"limit":1})", c)),
            "ok: x\n" + lines_note(4294967295, 4294967295, "", 4294967296));
  // Unlike the local message, this one cannot name a line count.
  client->content = "";
  EXPECT_EQ(shown(run(tool, R"({"path":"f.txt","offset":10})", c)),
            "ok: [nothing at offset 10: the file ends before it]");

  // The client's error is shown as it is, with no prefix added.
  client->failure = CoreError::other("fs/read_text_file failed: gone");
  EXPECT_EQ(shown(run(tool, R"({"path":"f.txt"})", c)), "fs/read_text_file failed: gone");
  client->failure.reset();

  // The client is set to hang, so it is the cancelled token that ends the call.
  client->hang = true;
  c.cancel.cancel();
  EXPECT_EQ(shown(run(tool, R"({"path":"f.txt"})", c)), "Tool execution error: file read cancelled");

  // A client without reading: the local file.
  put("f.txt", "local\n");
  // The hang flag is still set, so a call that went to the client would not come back with the
  // local text.
  client->can_read = false;
  EXPECT_EQ(shown(run(tool, R"({"path":"f.txt"})", context())), "ok: local\n");
  // The old token stays cancelled; without a new one the next call could end as cancelled.
  c.cancel = runtime::CancellationToken();
  EXPECT_EQ(shown(run(tool, R"({"path":"f.txt"})", c)), "ok: local\n");
}

TEST(LineWindow, CountingStopsAtItsBudget) {
  // More than 64 MiB after the window: no total.
  std::string big = lines_of(1, 50);
  while (big.size() < 70'000'000) big += big;  // 2^21 lines of 50 bytes
  // The input only views the string, so the string must outlive it.
  LineInput input{std::string_view(big)};
  auto window = read_line_window(input, 1, std::nullopt, kReadWindowBytes, true);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->total_lines, std::nullopt);
  // The missing total drops " of N" from the note, while the next offset is still known.
  EXPECT_EQ(compose_read_result(*window, 1, window->more_after),
            big.substr(0, 102400) + lines_note(1, 2048, "", 2049));

  // Within the budget the total is known, the cut line counted once.
  const std::string cut = std::string(150000, 'y') + "\n" + lines_of(10, 5);
  LineInput cut_input{std::string_view(cut)};
  window = read_line_window(cut_input, 1, std::nullopt, kReadWindowBytes, true);
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->first_line_cut);
  EXPECT_EQ(window->total_lines, 11u);
}

// The file road reads through a buffer of any size, and over a regular file
// shares the skipping and counting out among pool threads in segments; every
// way must give what the text held in memory gives.
TEST(LineWindow, FileInputsMatchMemoryInput) {
  test::TempDir dir;
  // Four mixed lines, 300 numbered ones and "tail" without a newline make 305 lines. The offsets
  // below thus fall on the start, the empty second line's successor, the middle, the last three
  // lines and past the end.
  const std::string text = "alpha\n\nbeta gamma\r\ndelta\n" + lines_of(300, 37) + "tail";
  const fs::path file = dir / "f.txt";
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before it is opened for reading.
  std::ofstream(file, std::ios::binary) << text;
  runtime::BlockingPool pool;
  for (std::uint64_t offset : {1, 3, 150, 303, 304, 305, 400}) {
    for (std::size_t limit : {1, 1000}) {
      // The text is 11,129 bytes, so a window of 1000 can cut it by size, while with 20000 only
      // the line limit or the end of the text does.
      for (std::size_t budget_window : {1000, 20000}) {
        LineInput memory{std::string_view(text)};
        auto expected = read_line_window(memory, offset, limit, budget_window, true);
        ASSERT_TRUE(expected);
        // An ASSERT in here leaves only the lambda; the loops go on to the next input.
        auto check = [&](LineInput& input, const std::string& how) {
          auto got = read_line_window(input, offset, limit, budget_window, true);
          ASSERT_TRUE(got) << how;
          EXPECT_EQ(got->text, expected->text) << how << " offset " << offset << " limit " << limit;
          EXPECT_EQ(got->lines_shown, expected->lines_shown) << how;
          EXPECT_EQ(got->lines_consumed, expected->lines_consumed) << how;
          EXPECT_EQ(got->more_after, expected->more_after) << how;
          EXPECT_EQ(got->total_lines, expected->total_lines) << how;
        };
        // Buffers of 1 and 7 bytes split lines, and the "\r\n" pair, across reads.
        for (std::size_t buffer : {1, 7, 4096}) {
          int fds[2];
          ASSERT_EQ(::pipe(fds), 0);
          // Nobody reads yet, so the whole text must fit in the pipe's buffer or this write would
          // block; 11,129 bytes are well below the Linux default of 64 KiB.
          ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
          ::close(fds[1]);
          // The write end is already closed, so the reader meets the end of the data instead of
          // waiting for more.
          LineInput piped(fds[0], buffer);
          check(piped, "pipe, buffer " + std::to_string(buffer));
          ::close(fds[0]);
        }
        // Segments of 100 bytes cut the text into more than a hundred pieces, with 37-byte lines
        // crossing their edges; 3,000 bytes need only four.
        for (std::uint64_t segment : {100, 3000}) {
          const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
          LineInput parallel(fd, 64,
                             ParallelScan{.pool = &pool, .segment_bytes = segment, .max_segments = 4,
                                          .head_bytes = 128});
          check(parallel, "segments of " + std::to_string(segment));
          ::close(fd);
        }
      }
    }
  }

  // Segments of several reads each: a skip passes whole reads and rescans one.
  const std::string big = lines_of(60000, 50);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << big;
  // The file has 60,000 lines in 3,000,000 bytes. Offset 59990 leaves 11 lines, fewer than the
  // limit, and 60001 is the first one past the end.
  for (std::uint64_t offset : {2, 30000, 59990, 60001}) {
    LineInput memory{std::string_view(big)};
    auto expected = read_line_window(memory, offset, 1000, kReadWindowBytes, true);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    LineInput parallel(fd, kLineInputBufferBytes,
                       ParallelScan{.pool = &pool, .segment_bytes = 700000, .head_bytes = 100000});
    auto got = read_line_window(parallel, offset, 1000, kReadWindowBytes, true);
    ::close(fd);
    ASSERT_TRUE(expected && got);
    EXPECT_EQ(got->text, expected->text) << offset;
    EXPECT_EQ(got->lines_consumed, expected->lines_consumed) << offset;
    EXPECT_EQ(got->total_lines, expected->total_lines) << offset;
  }
}

}  // namespace
}  // namespace tarnwick::tools::testing
