// The server-sent-event splitter and its two views on their own, and the
// reader over real streamed bodies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/sse.hpp"
#include "support/http_client_fixture.hpp"
#include "support/loopback_server.hpp"

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::Reply;
using test::ServerRequest;

// The model clients' limit.
constexpr std::size_t MAX_SSE_LINE_BYTES = 1048576;

// All payloads of `chunks` fed one by one, then the end of the body.
std::vector<std::string> payloads_of(const std::vector<std::string>& chunks) {
  // One parser serves all the chunks, because it holds the unfinished line between appends.
  SseParser lines(MAX_SSE_LINE_BYTES);
  std::vector<std::string> out;
  // next_data has three outcomes: an error ends the loop and reaches ADD_FAILURE, an empty
  // optional means that more input is needed, and otherwise there is a payload to collect.
  auto drain = [&] {
    while (auto next = lines.next_data()) {
      if (!*next) return;
      out.push_back(std::move(**next));
    }
    ADD_FAILURE() << "unexpected error";
  };
  // Draining after each append makes the parser face the incomplete input at every chunk boundary,
  // rather than one joined buffer.
  for (const auto& chunk : chunks) {
    lines.append(chunk);
    drain();
  }
  // The end of the body completes a last line that has no newline, so a second drain is needed to
  // collect it: "data: [DONE]" then yields "[DONE]".
  lines.finish();
  drain();
  return out;
}

TEST(SseParser, YieldsOnePayloadPerDataLine) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> payloads;
  };
  // In this view each data line is a payload of its own, trimmed of white space. In the bare CR
  // row, the final CR and the newline of the next chunk together end the line, while the CR in the
  // middle stays in the payload.
  const Case cases[] = {
      {"CRLF and LF alike",
       {"data: {\"a\":1}\r\n", "data:{\"a\":1}\n"},
       {"{\"a\":1}", "{\"a\":1}"}},
      {"comments, fields and blank lines yield nothing",
       {": keep-alive\nevent: message\nid: 7\nretry: 10\n\ndata: x\n\n"},
       {"x"}},
      {"data alone is an empty payload", {"data:\n", "data:   \r\n"}, {"", ""}},
      {"lines of one event are not joined", {"event: e\ndata: a\ndata: b\n\n"}, {"a", "b"}},
      {"the field name is case-sensitive and must start the line",
       {"Data: x\n data: y\ndata : z\n"},
       {}},
      {"last line without a newline", {"data: one\n\ndata: [DONE]"}, {"one", "[DONE]"}},
      {"split inside the field name and the payload", {"da", "ta: hel", "lo\n"}, {"hello"}},
      {"split inside a UTF-8 character",
       {"data: caf\xC3", "\xA9 \xE2\x82", "\xAC\n"},
       {"caf\xC3\xA9 \xE2\x82\xAC"}},
      {"ill-formed bytes become U+FFFD",
       {"data: a\xFF"
        "b\xE2\x82\n"},
       {"a\xEF\xBF\xBD"
        "b\xEF\xBF\xBD"}},
      {"Unicode white space is trimmed", {"data:\xC2\xA0x\xE3\x80\x80\n"}, {"x"}},
      {"a bare CR ends no line", {"data: a\rdata: b\r", "\n"}, {"a\rdata: b"}},
      {"one byte at a time", {"d", "a", "t", "a", ":", "x", "\n"}, {"x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(payloads_of(c.chunks), c.payloads) << c.name;
  }
}

TEST(SseParser, LimitsTheUnterminatedRestNotTheLine) {
  // The size counts the five bytes of "data:", so it is the length of the whole line. It must be
  // at least 5, or the unsigned subtraction wraps.
  auto rest_of = [](std::size_t size) { return "data:" + std::string(size - 5, 'x'); };

  // Exactly at the limit the parser still waits for more. The newline then completes the line, and
  // the payload is the limit less the five bytes of the field name.
  SseParser at_limit(MAX_SSE_LINE_BYTES);
  at_limit.append(rest_of(MAX_SSE_LINE_BYTES));
  auto waiting = at_limit.next_data();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(waiting->has_value());
  at_limit.append("\n");
  auto completed = at_limit.next_data();
  ASSERT_TRUE(completed.has_value() && completed->has_value());
  EXPECT_EQ((*completed)->size(), MAX_SSE_LINE_BYTES - 5);

  SseParser over(MAX_SSE_LINE_BYTES);
  over.append(rest_of(MAX_SSE_LINE_BYTES - 100));
  ASSERT_TRUE(over.next_data().has_value());
  // The rest grows to limit - 100 + 101, one byte over the limit, and fails although neither chunk
  // is too long by itself.
  over.append(std::string(101, 'x'));
  auto failed = over.next_data();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is(CoreError::Kind::ParseError));
  EXPECT_EQ(failed.error().display(), "Parse error: stream line longer than 1048576 bytes");

  // Longer than the limit, but its newline comes in the same chunk.
  SseParser long_line(MAX_SSE_LINE_BYTES);
  // Twice the limit passes because no unterminated rest is left after the append. The line after
  // it must still be read correctly.
  long_line.append(rest_of(2 * MAX_SSE_LINE_BYTES) + "\ndata: next\n");
  auto first = long_line.next_data();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->size(), 2 * MAX_SSE_LINE_BYTES - 5);
  auto second = long_line.next_data();
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(**second, "next");
}

// All events of `chunks` fed one by one, then the end of the body.
std::vector<SseEvent> events_of(const std::vector<std::string>& chunks, std::size_t limit = 1024) {
  SseParser parser(limit);
  std::vector<SseEvent> out;
  // Same loop as in payloads_of, but next_event yields something only once a blank line has closed
  // an event that has data.
  auto drain = [&] {
    while (auto next = parser.next_event()) {
      if (!*next) return;
      out.push_back(std::move(**next));
    }
    ADD_FAILURE() << "unexpected error";
  };
  for (const auto& chunk : chunks) {
    parser.append(chunk);
    drain();
  }
  // Unlike a last data line in the other view, an event still open at the end of the body is
  // dropped, so this drain should add nothing.
  parser.finish();
  drain();
  return out;
}

TEST(SseParser, AssemblesEvents) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<SseEvent> events;
  };
  // Here a single space after the colon is removed, not all white space: "data:  1}" contributes "
  // 1}". A line with just "data" is a data field with an empty value, and an event without a name
  // gets the type "message".
  const Case cases[] = {
      {"data lines of one event are joined",
       {"data: {\"a\":\n", "data:  1}\r\n\r\n"},
       {{"message", "{\"a\":\n 1}"}}},
      {"named events, comments and other fields",
       {": keep-alive\n\nevent: ping\nid: 7\nretry: 10\ndata: x\n\ndata\n\n"},
       {{"ping", "x"}, {"message", ""}}},
      {"an event without data is not delivered, and its name does not carry over",
       {"event: lone\n\ndata: y\n\n"},
       {{"message", "y"}}},
      {"an event the body ends inside is not delivered",
       {"data: whole\n\ndata: cut"},
       {{"message", "whole"}}},
      {"nor one whose last line ended but no blank line came", {"data: cut\n"}, {}},
      {"one byte at a time", {"d", "a", "t", "a", ":", "x", "\n", "\n"}, {{"message", "x"}}},
      {"ill-formed bytes become U+FFFD", {"data: a\xFF\n\n"}, {{"message", "a\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(events_of(c.chunks), c.events) << c.name;
  }
}

// The caller's limit bounds a line and the data of an event alike: a
// message as large as the limit passes in one line or split over several.
TEST(SseParser, TheCallersLimitBoundsLinesAndEvents) {
  const std::string at_limit(64, 'x');
  // The limit is 64 + 5 because the field name counts towards the length of the line.
  EXPECT_EQ(events_of({"data:" + at_limit + "\n\n"}, 64 + 5), (std::vector<SseEvent>{{"message", at_limit}}));
  // The newline that joins the data lines counts too: 31 + 1 + 32 is exactly 64.
  EXPECT_EQ(events_of({"data:" + at_limit.substr(0, 31) + "\ndata:" + at_limit.substr(0, 32) + "\n\n"}, 64),
            (std::vector<SseEvent>{{"message", at_limit.substr(0, 31) + "\n" + at_limit.substr(0, 32)}}));

  SseParser over(64);
  // Both lines are terminated within this append, so the line limit does not apply. The data, 64 +
  // 1 + 4 = 69 bytes, is what exceeds the limit, as the message shows.
  over.append("data:" + at_limit + "\ndata: more\n");
  auto failed = over.next_event();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Parse error: stream event longer than 64 bytes");

  SseParser line(64);
  // Without a newline these 69 bytes are an unterminated rest, so the error names the line instead
  // of the event.
  line.append("data:" + at_limit);
  auto long_line = line.next_event();
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().display(), "Parse error: stream line longer than 64 bytes");
}

class SseReaderTest : public test::HttpClientTest {
 protected:
  void TearDown() override {
    // The member would otherwise live until the fixture is destroyed, too late for the base
    // TearDown to run anything the client posts as it goes away.
    client_.reset();
    HttpClientTest::TearDown();
  }

  // Every payload of the stream at `url`, then the reader's error if any.
  std::pair<std::vector<std::string>, std::optional<CoreError>> read_stream(std::string url) {
    // The lambda captures nothing and takes the client and URL as parameters, since parameters are
    // kept in the coroutine frame across suspensions while captures would stay in the closure
    // object.
    return run(
        [](std::shared_ptr<http::HttpClient> client, std::string url)
            -> asio::awaitable<std::pair<std::vector<std::string>, std::optional<CoreError>>> {
          std::vector<std::string> payloads;
          auto response = co_await client->get(std::move(url));
          if (!response)
            co_return std::pair(payloads, CoreError::other(response.error().display()));
          SseReader reader(std::move(*response), MAX_SSE_LINE_BYTES);
          for (;;) {
            auto next = co_await reader.next_data();
            // Payloads read before the failure are returned with the error, so tests can check
            // both. A normal end of the stream gives no error.
            if (!next) co_return std::pair(payloads, next.error());
            if (!*next) co_return std::pair(payloads, std::nullopt);
            payloads.push_back(std::move(**next));
          }
        }(client_, std::move(url)));
  }

  // The read timeout of 500ms is well above the 30ms pauses of the chunk test, yet short enough
  // for the stalled stream to end the test soon.
  std::shared_ptr<http::HttpClient> client_ = make_client(timeouts(1s, 500ms));
};

TEST_F(SseReaderTest, ReadsPayloadsWhateverTheChunkBoundaries) {
  // Pauses make each piece arrive on its own.
  LoopbackServer server([](const ServerRequest&) {
    // The cuts fall inside the field name, inside the two bytes of a UTF-8 character and inside
    // the last payload, which has no newline and is completed by the end of the body.
    return Reply::event_stream()
        .send(": hello\n\nda")
        .pause(30ms)
        .send("ta: {\"text\":\"caf\xC3")
        .pause(30ms)
        .send("\xA9\"}\r\n\r\nevent: ping\ndata: [DO")
        .pause(30ms)
        .send("NE]");
  });
  auto [payloads, error] = read_stream(server.url());
  EXPECT_FALSE(error.has_value());
  EXPECT_EQ(payloads, (std::vector<std::string>{"{\"text\":\"caf\xC3\xA9\"}", "[DONE]"}));
}

TEST_F(SseReaderTest, FailsOnAnOverlongLineWithoutWaitingForMore) {
  LoopbackServer server([](const ServerRequest&) {
    // The unterminated line is five bytes over the limit and the server then stalls, so a reader
    // that waited for more would report a timeout instead of a parse error.
    return Reply::event_stream()
        .event("ok")
        .send("data:" + std::string(MAX_SSE_LINE_BYTES, 'x'))
        .stall();
  });
  auto [payloads, error] = read_stream(server.url());
  EXPECT_EQ(payloads, std::vector<std::string>{"ok"});
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->is(CoreError::Kind::ParseError)) << error->debug();
}

TEST_F(SseReaderTest, ReportsABrokenStreamAsARequestError) {
  LoopbackServer server([](const ServerRequest& request) {
    // One path goes silent and the other drops the connection. Both send an event first, which
    // must be delivered before the error.
    if (request.target == "/stall") return Reply::event_stream().event("a").stall();
    return Reply::event_stream().event("a").drop();
  });
  for (const char* target : {"/stall", "/drop"}) {
    SCOPED_TRACE(target);
    auto [payloads, error] = read_stream(server.url(target));
    EXPECT_EQ(payloads, std::vector<std::string>{"a"});
    ASSERT_TRUE(error.has_value());
    ASSERT_TRUE(error->is(CoreError::Kind::RequestError)) << error->debug();
    const auto* failure = error->find_source<http::HttpFailure>();
    ASSERT_NE(failure, nullptr);
    // The original HTTP failure must stay reachable as the source, since it alone tells the
    // timeout from the drop here. The string_view makes this a comparison of text, not of
    // pointers.
    EXPECT_EQ(failure->is_timeout(), std::string_view(target) == "/stall");
  }
}

}  // namespace
}  // namespace tarnwick::http
