// The exact bytes of written strings and numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/size_hint.hpp"
#include "json/test_records.hpp"

namespace tarnwick::json {
namespace {

using nlohmann::ordered_json;

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string text;
    std::string written;
  };
  std::vector<Case> cases = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f\x7f", 5), "\"\\u0000\\u0001\\u000b\\u001f\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      // Invalid UTF-8: each maximal invalid sequence becomes one U+FFFD.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xF0\x9F\x98x", "\"\xEF\xBF\xBDx\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\\\"\""},
      // Long runs cross the many-bytes-at-a-time scan.
      {std::string(40, 'x') + "\n" + std::string(20, 'y'),
       "\"" + std::string(40, 'x') + "\\n" + std::string(20, 'y') + "\""},
  };
  // A long text is scanned a block of a power of two bytes at a time: a
  // character, an escape and an invalid byte across each candidate boundary.
  for (std::size_t block = 4096; block <= 65536; block *= 2) {
    for (std::size_t n = block - 4; n <= block + 1; ++n) {
      const std::string head(n, 'x'), tail(2 * block, 'y');
      cases.push_back({head + "\xC3\xA9\n\xE2\x82\xAC\xFF" + tail,
                       "\"" + head + "\xC3\xA9\\n\xE2\x82\xAC\xEF\xBF\xBD" + tail + "\""});
    }
  }
  for (const auto& [text, written] : cases) {
    SCOPED_TRACE(text.size() > 100 ? "a long text of " + std::to_string(text.size()) + " bytes" : text);
    EXPECT_EQ(write(ordered_json(text)), written);
    std::string quoted;
    append_quoted(quoted, text);
    EXPECT_EQ(quoted, written);
    std::string framed = "kept";
    append_quoted(framed, "[", text, "]");
    EXPECT_EQ(framed, "kept[" + written + "]");
  }
  EXPECT_EQ(write(ordered_json::object({{"k\n\xFF", 1}})), "{\"k\\n\xEF\xBF\xBD\":1}");
}

// Short strings (a streamed reply's words) end in the 8-bytes-at-a-time
// step: every kind of byte that must be escaped, and the neighbours that must
// not, at every offset of every short length.
TEST(JsonWriter, EscapesEachKindOfByteAtAnyOffsetOfAShortString) {
  struct Kind {
    std::string byte;
    std::string written;
  };
  const std::vector<Kind> kinds = {{"\"", "\\\""},
                                   {"\\", "\\\\"},
                                   {"\n", "\\n"},
                                   {"\x1f", "\\u001f"},
                                   {"\xC3\xA9", "\xC3\xA9"},
                                   {"\xFF", "\xEF\xBF\xBD"},
                                   {" ", " "},
                                   {"!", "!"},
                                   {"#", "#"},
                                   {"[", "["},
                                   {"]", "]"},
                                   {"\x7f", "\x7f"}};
  for (std::size_t length = 1; length <= 40; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const auto& [byte, written] : kinds) {
        const std::string before(at, 'a'), after(length - at - 1, 'b');
        std::string quoted = "x";
        append_quoted(quoted, before + byte + after);
        ASSERT_EQ(quoted, "x\"" + before + written + after + "\"") << length << " " << at;
      }
    }
  }
}

TEST(JsonWriter, WritesNumbersInTheirShortestExactForm) {
  const std::vector<std::pair<ordered_json, std::string>> cases = {
      {0u, "0"},
      {-1, "-1"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e300, "1e+300"},
      {123456789012345680.0, "123456789012345680.0"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, written] : cases) {
    EXPECT_EQ(write(value), written);
    if (std::isfinite(value.get<double>())) {
      EXPECT_EQ(read_value(written).value(), value) << written;
    }
  }
}

// A long answer is written into a buffer reserved once: the hint must cover
// its text, escapes included while they are few (a newline per line of prose).
TEST(JsonWriter, TheSizeHintHoldsTheWholeText) {
  const std::string line = std::string(60, 'x') + "\n";
  std::string prose;
  for (int i = 0; i < 50; ++i) prose += line;
  const std::vector<ordered_json> cases = {
      ordered_json(nullptr),
      ordered_json(true),
      ordered_json(std::numeric_limits<std::int64_t>::min()),
      ordered_json(-0.1234567890123456),
      ordered_json(""),
      ordered_json::array(),
      ordered_json::object(),
      ordered_json::array({nullptr, false, 1, 2u, 0.5, "a", ordered_json::array(), ordered_json::object()}),
      ordered_json{{"role", "assistant"}, {"content", prose}, {"images", ordered_json::array({{{"data", std::string(5000, 'A')}}})}},
      ordered_json{{"\xC3\xA9t\xC3\xA9", {{"", {{"k", {1, {{"n", nullptr}}}}}}}}},
      ordered_json::binary({1, 2, 255}, 7),
  };
  auto holds = [](const auto& value) {
    std::string out;
    out.reserve(compact_size_hint(value));
    const char* const buffer = out.data();
    ASSERT_TRUE(write_to(out, value).has_value());
    std::string written;
    ASSERT_TRUE(write_to(written, value).has_value());
    EXPECT_EQ(out, written);
    EXPECT_EQ(out.data(), buffer) << "grew past the hint of " << compact_size_hint(value) << ": " << out.size();
  };
  for (const ordered_json& value : cases) holds(value);

  // Declared records, in each form: optional fields present and absent, a
  // default left out, tagged alternatives, enumerations, text codecs.
  using namespace testing;
  holds(read<Message>(R"({"role":"assistant","content":[{"type":"thinking","thinking":"t"},)"
                      R"({"type":"text","text":")" + std::string(60, 'x') + R"(\n\"q\""},)"
                      R"({"type":"tool_use","id":"c","name":"n","arguments":"{}","signature":"s"},)"
                      R"({"type":"tool_result","tool_call_id":"c","tool_name":"n","content":"x","is_error":true},)"
                      R"({"type":"tool_result","tool_call_id":"c","tool_name":"n","content":""}]})")
            .value());
  holds(read<Envelope>(R"({"meta":{"id":"0000abcd","created_at":"c","model":"\u00e9","skills":["a","b"],)"
                       R"("cwd":"/tmp/w","context_usage":{"input_tokens":18446744073709551615,"output_tokens":2}}})")
            .value());
  holds(Envelope{});
  holds(read<std::vector<Event>>(R"([{"type":"text_delta","index":18446744073709551615,"text":"t"},)"
                                 R"({"type":"call","name":"f","args":{"a":[1,-2.5e-300,null,{}]}},{"type":"x"}])")
            .value());
  holds(std::vector<Lease>{{4294967295u, "host"}, {}});
  holds(std::vector<std::optional<Kind>>{Kind::only, std::nullopt});
}

}  // namespace
}  // namespace tarnwick::json
