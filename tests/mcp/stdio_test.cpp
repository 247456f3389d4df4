// Real MCP servers over stdio: the reference "everything" and "filesystem"
// servers from npm, and the scripted SDK server for what they do not show.
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mcp/stdio_transport.hpp"
#include "mcp_fixture.hpp"
#include "runtime/task_group.hpp"
#include "support/process_table.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::mcp::testing {
namespace {

using namespace std::chrono_literals;
using StdioTest = McpTest;

TEST_F(StdioTest, EverythingServerListsAndCallsItsTools) {
  // The key given here becomes the prefix of each tool's name, so the server's echo tool is found
  // as everything__echo.
  auto started = start({{"everything", everything_stdio()}});
  ASSERT_EQ(started.states.size(), 1u);
  const auto& state = started.states[0];
  ASSERT_TRUE(state.connected) << state.error.value_or("");
  EXPECT_EQ(state.transport, "stdio");
  EXPECT_EQ(state.command, "node");
  // With one server started, every handler belongs to it, so the two counts must agree.
  EXPECT_EQ(state.tool_count, started.handlers.size());
  EXPECT_GE(state.tool_count, 10u);

  auto echo = find(started, "everything__echo");
  auto definition = echo->definition();
  EXPECT_EQ(definition.type, "function");
  EXPECT_FALSE(definition.description.empty());
  EXPECT_EQ(definition.parameters["type"], "object");
  EXPECT_EQ(echo->descriptor(), tools::default_tool_descriptor());

  // The spaces inside the raw string are part of the argument text, so this also shows that blanks
  // around the object do no harm.
  EXPECT_EQ(call(*echo, R"( {"message": "hi"} )").value(), "Echo: hi");
  EXPECT_EQ(call(*find(started, "everything__get-sum"), R"({"a": 2, "b": 3})").value(),
            "The sum of 2 and 3 is 5.");
  // Empty argument text makes a call without arguments. The result comes back as one string: its
  // parts are joined with line ends, and the image is reduced to a placeholder with its media
  // type.
  auto image = call(*find(started, "everything__get-tiny-image"), "");
  ASSERT_TRUE(image.has_value()) << image.error().display();
  EXPECT_EQ(*image,
            "Here's the image you requested:\n[image: image/png]\nThe image above is the MCP logo.");
  auto links = call(*find(started, "everything__get-resource-links"), R"({"count": 2})");
  ASSERT_TRUE(links.has_value()) << links.error().display();
  // The leading line end shows that the link is a part of its own after some text.
  EXPECT_NE(links->find("\n[resource: "), std::string::npos);
  auto done = call(*find(started, "everything__trigger-long-running-operation"),
                   R"({"duration": 1, "steps": 2})");
  EXPECT_EQ(done.value(), "Long running operation completed. Duration: 1 seconds, Steps: 2.");

  // The server refuses arguments of the wrong type; the call fails, the session stays.
  auto refused = call(*echo, R"({"message": 7})");
  ASSERT_FALSE(refused.has_value());
  // The kind tells a refusal by the server apart from argument text that is not a JSON object,
  // which fails as JsonError.
  EXPECT_TRUE(refused.error().is(CoreError::Kind::ToolExecutionError));
  EXPECT_EQ(call(*echo, R"({"message": "again"})").value(), "Echo: again");
}

TEST_F(StdioTest, EnvironmentEntriesReplaceInheritedOnesForTheChildOnly) {
  auto config = everything_stdio();
  // HOME is normally set in the test process and TW_MCP_PROBE is not, so one entry shows
  // replacement and the other addition.
  config.env = {{"HOME", "/nonexistent-home"}, {"TW_MCP_PROBE", "yes"}};
  auto started = start({{"e", config}});
  auto env = call(*find(started, "e__get-env"), "");
  ASSERT_TRUE(env.has_value()) << env.error().display();
  EXPECT_NE(env->find(R"("HOME": "/nonexistent-home")"), std::string::npos);
  EXPECT_NE(env->find(R"("TW_MCP_PROBE": "yes")"), std::string::npos);
  EXPECT_NE(env->find(R"("PATH": )"), std::string::npos);  // inherited, not cleared
  // This asks the test process, not the child. An unset HOME passes too, since a null pointer
  // differs from any string here.
  EXPECT_STRNE(std::getenv("HOME"), "/nonexistent-home");
}

TEST_F(StdioTest, FilesystemServerReadsListsAndRefusesOutsideItsRoot) {
  test::TempDir dir;
  {
    // The temporary stream closes at the end of this statement and png at the end of the block, so
    // both files are complete on disk before the server reads them.
    std::ofstream(dir.path() / "notes.txt") << "first line\nsecond line\n";
    // A 1x1 PNG.
    std::ofstream png(dir.path() / "dot.png", std::ios::binary);
    static const unsigned char kPng[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
        0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f,
        0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xfc,
        0xcf, 0xc0, 0x50, 0x0f, 0x00, 0x04, 0x85, 0x01, 0x80, 0x84, 0xa9, 0x8c, 0x21, 0x00, 0x00,
        0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // The data holds zero bytes, so the length must come from the array's size and not from a
    // terminator.
    png.write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  }
  // Symbolic links are resolved first, so the root given to the server and the paths in the calls
  // below are spelled alike even where the temporary directory is reached through a link.
  const std::string root = std::filesystem::canonical(dir.path()).string();
  auto started = start({{"files", stdio_config(filesystem_script(), {root})}});
  ASSERT_TRUE(started.states[0].connected) << started.states[0].error.value_or("");

  // With head set to 1 the second line must be missing, and so must the line end of the first. The
  // doubled braces are fmt's escape for single ones; the path goes in as it is, so it must need no
  // JSON escaping.
  auto text = call(*find(started, "files__read_text_file"),
                   fmt::format(R"({{"path": "{}/notes.txt", "head": 1}})", root));
  EXPECT_EQ(text.value(), "first line");
  auto listing = call(*find(started, "files__list_directory"), fmt::format(R"({{"path": "{}"}})", root));
  ASSERT_TRUE(listing.has_value()) << listing.error().display();
  EXPECT_NE(listing->find("[FILE] notes.txt"), std::string::npos);
  auto image = call(*find(started, "files__read_media_file"),
                    fmt::format(R"({{"path": "{}/dot.png"}})", root));
  EXPECT_EQ(image.value(), "[image: image/png]");

  auto outside = call(*find(started, "files__read_text_file"), R"({"path": "/etc/hostname"})");
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(outside.error().is(CoreError::Kind::ToolExecutionError));
  // The text shows that the root rule refused the path, and not that the file was missing.
  EXPECT_NE(outside.error().display().find("Access denied"), std::string::npos);
}

TEST_F(StdioTest, ArgumentTextsAndResultShapes) {
  auto started = start({{"s", scripted_stdio()}});
  auto echo = find(started, "s__echo");
  // Texts that send no "arguments", and "{ }", which sends an empty object.
  for (const char* none : {"", "  \n\t", "{}", "  {}  "}) {
    // The tool echoes the arguments it received, and null means that the request carried none.
    EXPECT_EQ(call(*echo, none).value(), "echo: null") << none;
  }
  EXPECT_EQ(call(*echo, "{ }").value(), "echo: {}");
  // The raw string keeps the backslash, so the argument text holds the escape itself. It comes
  // back as the character, which shows that the text is parsed and written anew, not passed on
  // byte for byte.
  EXPECT_EQ(call(*echo, R"({"text":"a\u00e9"})").value(), R"(echo: {"text":"aé"})");
  // Three texts are valid JSON but no object, two have something after the object, and one is cut
  // off. Note that null is refused although empty text is accepted.
  for (const char* bad : {"[1]", R"("text")", "null", "{} {}", R"({"a":1} x)", "{"}) {
    auto failed = call(*echo, bad);
    ASSERT_FALSE(failed.has_value()) << bad;
    EXPECT_TRUE(failed.error().is(CoreError::Kind::JsonError)) << failed.error().display();
  }

  auto boom = call(*find(started, "s__boom"), "");
  ASSERT_FALSE(boom.has_value());
  EXPECT_TRUE(boom.error().is(CoreError::Kind::ToolExecutionError));
  EXPECT_EQ(boom.error().display(), "Tool execution error: boom");
  EXPECT_EQ(call(*find(started, "s__mixed"), "").value(), "look\n[image: image/png]");
  EXPECT_EQ(call(*find(started, "s__blob"), "").value(), "[blob: mem://b (unknown)]");
  // A result without content is a success with an empty string, not an error.
  EXPECT_EQ(call(*find(started, "s__empty"), "").value(), "");
  // Megabytes on standard error never stall the server.
  EXPECT_EQ(call(*find(started, "s__noisy"), R"({"bytes": 4194304})").value(), "still here");
}

TEST_F(StdioTest, ConcurrentCallsShareOneSession) {
  auto started = start({{"s", scripted_stdio()}});
  auto slow = find(started, "s__slow");
  auto echo = find(started, "s__echo");
  runtime::TaskGroup group(runtime.executor());
  // The slow call is spawned first, so its request can still be open while the twenty echoes use
  // the same session.
  auto long_call = group.spawn(slow->call(R"({"ms": 400})", tools::ToolContext{}));
  std::vector<runtime::JoinHandle<Result<std::string>>> quick;
  for (int i = 0; i < 20; ++i) {
    quick.push_back(group.spawn(echo->call(fmt::format(R"({{"text":"{}"}})", i), tools::ToolContext{})));
  }
  // The coroutine reads its captures through the lambda object, a temporary that lives to the end
  // of this statement. That is long enough only because block_on returns after the coroutine has
  // finished.
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      auto result = co_await quick[i].join();
      // Each echo carries its own number, so an answer handed to the wrong caller would show here.
      // The test checks who gets which answer, not which call ends first.
      EXPECT_EQ(result->value(), fmt::format(R"(echo: {{"text":"{}"}})", i));
    }
    EXPECT_EQ((co_await long_call.join())->value(), "slept");
  }());
}

// The server's lines follow the one line rule of every stdio peer: a line
// over the limit is refused and skipped (the stream goes on), writes batch
// and keep each message on its line, the last line counts without its line
// end; then the end names how the server ended, and so does a write to it.
TEST_F(StdioTest, LinesFollowTheSharedRulesAndTheEndSaysHowTheServerEnded) {
  // The script prints a line of 100 x, then a short message. It then waits for three lines, prints
  // them back as one array, and ends with a message that has no line end and exit code 5.
  StdioCommand command{"sh",
                       {"-c",
                        "head -c 100 /dev/zero | tr '\\000' x; echo; echo '{\"a\":1}'; "
                        "read a; read b; read c; echo \"[$a,$b,$c]\"; printf '{\"tail\":1}'; exit 5"},
                       {}};
  // The 64 is the line limit in bytes: the first line, at 100, is over it, and the echoed array,
  // at 26, is under it.
  auto transport = StdioTransport::start(runtime.executor(), std::move(command), 64, {});
  ASSERT_TRUE(transport.has_value()) << transport.error().display();
  auto& server = **transport;
  ASSERT_EQ(server.framing(), jsonrpc::Framing::lines);
  // A read has three layers: the outer result fails when the stream has ended, the optional inside
  // it may be empty, and the variant holds either a message or a refusal.
  auto read = [&] { return runtime.block_on(server.read()); };

  auto refused = read();
  ASSERT_TRUE(refused.has_value() && refused->has_value()) << refused.error().display();
  ASSERT_TRUE(std::holds_alternative<jsonrpc::Refused>(**refused));
  EXPECT_EQ(std::get<jsonrpc::Refused>(**refused).error.display(),
            "Invalid Request: \"message longer than 64 bytes\"");
  auto next = read();
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(std::get<std::string>(**next), R"({"a":1})");

  // The script answers only after its third line, so the batch and the single write must both go
  // out before the next read, or each side would wait for the other.
  jsonrpc::OutgoingBatch batch(jsonrpc::Framing::lines);
  batch.add({R"({"b":2})"});
  batch.add({R"({"c":3})"});
  ASSERT_TRUE(runtime.block_on(server.write_batch(batch)).has_value());
  // This message has a line end inside it. Sent as it is, it would fill two of the script's reads;
  // the echo below shows a space in its place.
  ASSERT_TRUE(runtime.block_on(server.write({"{\n\"d\":4}", std::nullopt})).has_value());
  auto echoed = read();
  ASSERT_TRUE(echoed.has_value() && echoed->has_value());
  EXPECT_EQ(std::get<std::string>(**echoed), R"([{"b":2},{"c":3},{ "d":4}])");
  auto last = read();
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ(std::get<std::string>(**last), R"({"tail":1})");

  auto end = read();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().display(), "the server exited with code 5");
  auto late = runtime.block_on(server.write({R"({"e":5})", std::nullopt}));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().display(), "the server exited with code 5");
}

// A server that fails to start is reported with the end of its standard
// error: the last 4 KiB, however much it wrote.
TEST_F(StdioTest, ConnectFailuresQuoteTheServersStandardErrorAndLeaveNothingBehind) {
  // A program that cannot be run leaves no process and no standard error to quote, so its message
  // has another form than the other two.
  auto missing = McpServerConfig{};
  missing.command = "/nonexistent/mcp-server";
  auto crashing = McpServerConfig{};
  crashing.command = "sh";
  crashing.args = {"-c", "echo oops >&2; exit 3"};
  auto noisy = McpServerConfig{};
  noisy.command = "sh";
  // The x's have no line end, and the bare echo writes to standard output, so "last words" follows
  // the last x directly on standard error.
  noisy.args = {"-c", "head -c 10000 /dev/zero | tr '\\000' x >&2; echo; echo 'last words' >&2; exit 1"};
  auto started = start({{"missing", missing}, {"crashing", crashing}, {"noisy", noisy}});
  ASSERT_EQ(started.states.size(), 3u);
  // Name order: crashing, missing, noisy.
  EXPECT_EQ(started.states[0].error,
            "MCP stdio connect to 'crashing' failed: connection closed: the server exited with code 3\n"
            "The server's standard error ended with:\noops");
  EXPECT_EQ(started.states[1].error,
            "MCP spawn 'missing' failed: No such file or directory (os error 2)");
  const std::string head =
      "MCP stdio connect to 'noisy' failed: connection closed: the server exited with code 1\n"
      "The server's standard error ended with:\n";
  // "last words" and its line end take 11 of the 4096 bytes, which leaves 4085 for the x's. The
  // line end counts towards the tail but is not quoted.
  const std::string tail = std::string(kStderrTailBytes - 11, 'x') + "last words";
  EXPECT_EQ(started.states[2].error, head + tail);

  auto garbage = McpServerConfig{};
  garbage.command = "sh";
  // The sleep outlasts the time-out, so the server is still running when the client gives up on
  // it.
  garbage.args = {"-c", "echo not-json; sleep 30"};
  // Time-outs scaled to a tenth: the garbage server's 60 s pass in 6 s.
  auto timed_out = start({{"garbage", garbage}}, runtime::Clock::scaled(0.1));
  // What is not JSON is answered, and the server never answers "initialize".
  EXPECT_EQ(timed_out.states[0].error, "MCP server 'garbage' did not start within 60s");
  for (const auto& state : started.states) {
    EXPECT_FALSE(state.connected);
    EXPECT_EQ(state.tool_count, 0u);
  }
  EXPECT_TRUE(started.handlers.empty());
  // The garbage server would sleep for 30 s, but about 6 s of time-out and 5 s of waiting make 11
  // s. It can be gone by then only if it was ended, not because it finished by itself.
  EXPECT_TRUE(test::wait_until_no_children(5s));
}

}  // namespace
}  // namespace tarnwick::mcp::testing
