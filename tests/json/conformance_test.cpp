// RFC 8259 conformance of the generic reader: what it accepts, what value it
// builds, and the exact message and position of every rejection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"

namespace tarnwick::json {
namespace {

using nlohmann::ordered_json;

// One text and the value it must build. The number type is part of the expectation: 0u stands for
// an unsigned number and 0 for a signed one, so a new case needs the literal with the right
// suffix.
struct Accepted {
  std::string text;
  ordered_json value;
};

TEST(JsonConformance, AcceptsValidTextsWithTheirValues) {
  // An integer keeps an exact type while it fits: 18446744073709551615 (2^64 - 1) stays unsigned
  // and one more becomes a double; -9223372036854775808 stays signed and one less becomes a
  // double. -0 is a signed integer. A number too small for a double, such as 1e-400, reads as 0.0,
  // while one too large is rejected, as the second table shows.
  const std::vector<Accepted> cases = {
      {"0", 0u},
      {"-0", 0},
      {"123", 123u},
      {"-123", -123},
      {"18446744073709551615", 18446744073709551615u},
      {"-9223372036854775808", INT64_MIN},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"1.5", 1.5},
      {"-1.5e10", -1.5e10},
      {"1E+2", 100.0},
      {"1e-2", 0.01},
      {"0.0", 0.0},
      {"1e-400", 0.0},
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"true", true},
      {"false", false},
      {"null", nullptr},
      {R"("")", ""},
      {R"("abc")", "abc"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F"},
      {"\"\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
      {"[]", ordered_json::array()},
      {"{}", ordered_json::object()},
      {" \t\r\n[ 1 , {\"a\" : [ ] } ]\n",
       ordered_json::array({1u, {{"a", ordered_json::array()}}})},
      {R"({"b":1,"a":2})", ordered_json::parse(R"({"b":1,"a":2})")},
      {R"({"a":1,"A":2})", ordered_json::parse(R"({"a":1,"A":2})")},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    const auto read = read_value(text);
    // This must be an ASSERT because the next lines dereference the result. The streamed error()
    // is evaluated only when the assertion fails, which is when there is an error to show.
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(*read, value);
    // nlohmann compares numbers across types, so a signed 0, an unsigned 0 and 0.0 all pass the
    // line above. Only this check tells which of them the reader built.
    EXPECT_EQ(read->type(), value.type());
  }
}

TEST(JsonConformance, KeepsKeyOrderAndRejectsRepeatedKeysInLargeObjects) {
  std::string text = "{";
  // Counting down makes the order of insertion differ from sorted order, in which k1 would come
  // first. The text is left open with a trailing comma, so each use below must finish it: one cuts
  // the comma and closes the object, the other appends one more member.
  for (int i = 40; i > 0; --i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const auto read = read_value(text.substr(0, text.size() - 1) + "}");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->begin().key(), "k40");
  EXPECT_EQ(read->size(), 40u);

  // k7 is the 34th of the 40 keys, so the match lies well inside the object. Only message() is
  // compared, which leaves out the position that display() adds.
  const auto repeated = read_value(text + "\"k7\":0}");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().message(), "duplicate field `k7`");
}

struct Rejected {
  std::string text;
  std::string display;
};

TEST(JsonConformance, RejectsInvalidTextsAtTheFault) {
  const std::vector<Rejected> cases = {
      // Empty input and end of input: the column of the last byte of the last line.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      // Structure.
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {"[\n  1,\n  x\n]", "expected value at line 3 column 3"},
      {"'a'", "expected value at line 1 column 1"},
      // Literals.
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trUe", "expected value at line 1 column 3"},
      {"True", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      // Numbers.
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"0x10", "trailing characters at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      // Strings: control characters, escapes and surrogates.
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\t\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\U0041")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uDC00")", "invalid unicode code point at line 1 column 7"},
      // Strings: malformed UTF-8 (the column of the first byte that breaks the sequence).
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xE0\x80\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xF5\x80\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xE2\x82", "EOF while parsing a string at line 1 column 3"},
      {"[\"ok\", \"\xE2\x82\"]", "invalid unicode code point at line 1 column 11"},
  };
  for (const auto& [text, display] : cases) {
    SCOPED_TRACE(text);
    const auto read = read_value(text);
    ASSERT_FALSE(read.has_value()) << read->dump();
    EXPECT_EQ(read.error().display(), display);
  }
}

// Plain runs are skipped many bytes at a time; each kind of byte that ends a
// run must be seen at every offset of a long string, and the text decoded and
// the fault placed exactly as when it comes first.
TEST(JsonConformance, SeesEveryKindOfSpecialByteAtAnyOffsetOfALongString) {
  // Offsets 0 to 199 put the special byte at every place of a block of 16, 32 or 64 bytes,
  // wherever the blocks begin. The 150 bytes behind it check that decoding goes on correctly after
  // the stop.
  for (std::size_t at = 0; at < 200; ++at) {
    SCOPED_TRACE(at);
    const std::string before(at, 'a');
    const std::string after(150, 'b');
    EXPECT_EQ(read_value("\"" + before + "\"").value(), before);
    EXPECT_EQ(read_value("\"" + before + "\\\"" + after + "\"").value(), before + "\"" + after);
    EXPECT_EQ(read_value("\"" + before + "\xC3\xA9" + after + "\"").value(),
              before + "\xC3\xA9" + after);
    // The opening quote is column 1 and the run before the bad byte fills columns 2 to at + 1, so
    // the fault stands at at + 2: column 2 for offset 0 and column 201 for offset 199.
    EXPECT_EQ(read_value("\"" + before + "\t" + after + "\"").error().display(),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(at + 2));
    EXPECT_EQ(read_value("\"" + before + "\xFF" + after + "\"").error().display(),
              "invalid unicode code point at line 1 column " + std::to_string(at + 2));
  }
}

TEST(JsonConformance, NestingStopsAt128Levels) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(read_value(nested(128)).has_value());
  const auto deep = read_value(nested(129));
  ASSERT_FALSE(deep.has_value());
  // Each level takes one byte, so column 129 is the bracket that would open level 129. The fault
  // is placed there and not at a closing bracket.
  EXPECT_EQ(deep.error().display(), "recursion limit exceeded at line 1 column 129");

  // Levels that are closed again do not count; objects count like arrays.
  EXPECT_TRUE(read_value("[" + nested(127) + "," + nested(127) + "]").has_value());
  // These objects are never closed. The 129th brace, at column 128 * 5 + 1 = 641, must trip the
  // limit before the reader meets the end of input, or the message would be an EOF one.
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  EXPECT_EQ(read_value(objects).error().message(), "recursion limit exceeded");
}

}  // namespace
}  // namespace tarnwick::json
