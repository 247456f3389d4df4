/*
 * Checks the two ways a tool call's JSON text is handled: read_arguments fills a struct by its
 * json_schema or fails with a positioned message, and is_valid_tool_arguments answers whether the
 * text is acceptable at all. The two do not agree on every text. Empty text fails to read but
 * counts as valid, and a repeated member can stop the reader while the validity check accepts it.
 */
#include "tool_api/arguments.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick::tools::testing {
namespace {

struct Args {
  std::string path;
  std::optional<std::uint32_t> offset;
  std::optional<bool> flag;
};
// Lives beside Args so that argument-dependent lookup through json::tag_t<Args> can find it. The
// names given here are the ones the failure messages quote.
constexpr auto json_schema(json::tag_t<Args>) {
  return json::record<Args>("Args", json::required("path", &Args::path),
                            json::optional("offset", &Args::offset),
                            json::optional("flag", &Args::flag));
}

TEST(ReadArguments, ReadsAnObjectAndIgnoresUnknownMembers) {
  // The unknown member is skipped whole, nested values included; 4294967295 is the largest 32-bit
  // value; null for an optional member reads as no value.
  auto args = read_arguments<Args>(R"( {"extra": [1, {"x": null}], "path": "a.txt", "offset": 4294967295, "flag": null} )");
  ASSERT_TRUE(args) << args.error().display();
  EXPECT_EQ(args->path, "a.txt");
  EXPECT_EQ(args->offset, 4294967295u);
  EXPECT_EQ(args->flag, std::nullopt);
}

TEST(ReadArguments, FailuresCarryTheReadersMessage) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A column is the number of characters taken so far. In {"path":1} the digit is the ninth; a
  // repeated path is caught at 18, the closing quote of the second key, before its value;
  // 4294967296 is refused at its last digit, 31.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[\"a.txt\"]", "invalid type: sequence, expected struct Args at line 1 column 1"},
      {"\"a.txt\"", "invalid type: string \"a.txt\", expected struct Args at line 1 column 7"},
      {"null", "invalid type: null, expected struct Args at line 1 column 4"},
      {"{}", "missing field `path` at line 1 column 2"},
      {R"({"path":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"path":"a","path":"b"})", "duplicate field `path` at line 1 column 18"},
      {R"({"path":"a","offset":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 23"},
      {R"({"path":"a","offset":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
      {R"({"path":"a","offset":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 24"},
      {R"({"path":"a","offset":"1"})",
       "invalid type: string \"1\", expected u32 at line 1 column 24"},
      {R"({"path":"a","flag":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 25"},
      {R"({"path":"a"} {})", "trailing characters at line 1 column 14"},
  };
  for (const Case& c : cases) {
    auto args = read_arguments<Args>(c.text);
    ASSERT_FALSE(args) << c.text;
    EXPECT_TRUE(args.error().is(CoreError::Kind::ParseError)) << c.text;
    EXPECT_EQ(args.error().display(),
              std::string("Parse error: failed to parse arguments: ") + c.message)
        << c.text;
  }
}

TEST(IsValidToolArguments, EmptyOrOneObject) {
  // Non-breaking and ideographic spaces are not JSON whitespace, so they pass only because the
  // text is trimmed before parsing.
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {" \t\r\n", true},
      {"\xC2\xA0\xC2\xA0", true},  // non-breaking spaces only: empty once trimmed
      {"{}", true},
      {"  {\"a\": [1, 2]}  ", true},
      {"\xC2\xA0{}\xE3\x80\x80", true},
      {"[]", false},
      {"\"text\"", false},
      {"1", false},
      {"true", false},
      {"null", false},
      {"{} x", false},
      {"{}{}", false},
      {"{", false},
      {"{\"a\":1,\"a\":2}", true},  // a repeated member keeps its last value
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_tool_arguments(text), valid) << text;
}

}  // namespace
}  // namespace tarnwick::tools::testing
