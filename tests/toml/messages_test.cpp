// Every message of the reader and the record layer, byte for byte, with its
// position line, the quoted source line and the marker under the fault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toml/record.hpp"
#include "toml/sample_config.hpp"

namespace tarnwick::toml {
namespace {

// A TOML document and the complete report it must produce, with no newline after the last line.
struct Case {
  std::string document;
  std::string report;
};

std::string report_of(const std::string& document) {
  auto config = read<sample::Config>(document);
  // A document that unexpectedly reads yields a sentence unlike the expected reports, so it shows
  // up as an ordinary mismatch.
  return config ? std::string("(read without a fault)") : config.error().display();
}

void expect_reports(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // A mismatch does not stop the loop, so one run shows every row that a change of wording
    // affects.
    EXPECT_EQ(report_of(c.document), c.report) << "document:\n" << c.document;
  }
}

// The prefix every record case below shares, so that only the fault differs.
const std::string kHead = "default_provider = \"x\"\n";
const std::string kProvider =
    "default_provider = \"x\"\n[providers.p]\napi_base = \"a\"\ndefault_model = \"m\"\nmodels = "
    "[]\n";

TEST(TomlMessages, InvalidTypeDescribesWhatTheFileGave) {
  // Columns count from 1 and point at the value, not the key: "max_iterations = " is 17 characters
  // long, so its value starts at column 18. The expected side follows the field, with a phrase
  // such as "a boolean", a width such as usize, or the name of the record. There is no silent
  // conversion between number types: 10.0 is refused for an integer field, and the integer 1 for
  // an f64 field. Expected reports are raw strings, so a backslash in them stands for itself,
  // while the documents need C++ escapes.
  expect_reports({
      {kHead + "allow_shell = \"a\\\"b\\\\c\\nd\\u0001\\u0085\"\n",
       R"(TOML parse error at line 2, column 15
  |
2 | allow_shell = "a\"b\\c\nd\u0001\u0085"
  |               ^^^^^^^^^^^^^^^^^^^^^^^^
invalid type: string "a\"b\\c\nd\u{1}\u{85}", expected a boolean)"},
      {"default_provider = 5\n",
       R"(TOML parse error at line 1, column 20
  |
1 | default_provider = 5
  |                    ^
invalid type: integer `5`, expected a string)"},
      {kHead + "max_iterations = 10.0\n",
       R"(TOML parse error at line 2, column 18
  |
2 | max_iterations = 10.0
  |                  ^^^^
invalid type: floating point `10.0`, expected usize)"},
      {kHead + "max_iterations = 1.5e-7\n",
       R"(TOML parse error at line 2, column 18
  |
2 | max_iterations = 1.5e-7
  |                  ^^^^^^
invalid type: floating point `0.00000015`, expected usize)"},
      {kHead + "max_iterations = 2.5e3\n",
       R"(TOML parse error at line 2, column 18
  |
2 | max_iterations = 2.5e3
  |                  ^^^^^
invalid type: floating point `2500.0`, expected usize)"},
      {kHead + "max_iterations = -inf\n",
       R"(TOML parse error at line 2, column 18
  |
2 | max_iterations = -inf
  |                  ^^^^
invalid type: floating point `-inf`, expected usize)"},
      {kHead + "max_iterations = nan\n",
       R"(TOML parse error at line 2, column 18
  |
2 | max_iterations = nan
  |                  ^^^
invalid type: floating point `NaN`, expected usize)"},
      {kHead + "max_iterations = \"10\"\n",
       R"(TOML parse error at line 2, column 18
  |
2 | max_iterations = "10"
  |                  ^^^^
invalid type: string "10", expected usize)"},
      {"default_provider = true\n",
       R"(TOML parse error at line 1, column 20
  |
1 | default_provider = true
  |                    ^^^^
invalid type: boolean `true`, expected a string)"},
      {kHead + "providers = []\n",
       R"(TOML parse error at line 2, column 13
  |
2 | providers = []
  |             ^^
invalid type: sequence, expected a map)"},
      {"default_provider = { name = \"x\" }\n",
       R"(TOML parse error at line 1, column 20
  |
1 | default_provider = { name = "x" }
  |                    ^^^^^^^^^^^^^^
invalid type: map, expected a string)"},
      // A date-time is described as a map where a plain value is wanted.
      {"default_provider = 1979-05-27T07:32:00Z\n",
       R"(TOML parse error at line 1, column 20
  |
1 | default_provider = 1979-05-27T07:32:00Z
  |                    ^^^^^^^^^^^^^^^^^^^^
invalid type: map, expected a string)"},
      {kHead + "tui = 1979-05-27\n",
       R"(TOML parse error at line 2, column 7
  |
2 | tui = 1979-05-27
  |       ^^^^^^^^^^
invalid type: datetime `1979-05-27`, expected struct TuiConfig)"},
      {kHead + "work_dir = 1\n",
       R"(TOML parse error at line 2, column 12
  |
2 | work_dir = 1
  |            ^
invalid type: integer `1`, expected path string)"},
      {kHead + "default_skills = \"x\"\n",
       R"(TOML parse error at line 2, column 18
  |
2 | default_skills = "x"
  |                  ^^^
invalid type: string "x", expected a sequence)"},
      {kHead + "[mcp_servers]\nq = \"npx\"\n",
       R"(TOML parse error at line 3, column 5
  |
3 | q = "npx"
  |     ^^^^^
invalid type: string "npx", expected struct McpServerConfig)"},
      {kHead + "[extras]\nratio = 1\n",
       R"(TOML parse error at line 3, column 9
  |
3 | ratio = 1
  |         ^
invalid type: integer `1`, expected f64)"},
  });
}

// The wording depends on the size of the number as well as on the field. One that fits a 64-bit
// type but not the field is an invalid value; beyond both 64-bit ranges it becomes an invalid type
// for a 64-bit field and gains a suffix, i128 if it fits there and u128 otherwise. Fields of 128
// bits accept that size, so for them a number out of range is an invalid value again.
TEST(TomlMessages, IntegerWidthsAndTheirRanges) {
  // Several rows sit one step outside a limit: 4294967296 is 2^32 for u32, 2147483648 is 2^31 for
  // i32, 18446744073709551616 is 2^64, and -9223372036854775809 is one below -2^63. The field
  // `huge` gets 2^127, one above the largest i128. The overflow rows use 2^128 and one below
  // -2^127, which no 128-bit type can hold, so these fail while parsing, before a field is looked
  // up. Digit separators appear in the quoted source but not in the message.
  expect_reports({
      {kHead + "max_iterations = -1\n",
       R"(TOML parse error at line 2, column 18
  |
2 | max_iterations = -1
  |                  ^^
invalid value: integer `-1`, expected usize)"},
      {kProvider + "max_tokens = 4294967296\n",
       R"(TOML parse error at line 6, column 14
  |
6 | max_tokens = 4294967296
  |              ^^^^^^^^^^
invalid value: integer `4294967296`, expected u32)"},
      {kHead + "[mcp_servers.q]\ntool_timeout_secs = -5\n",
       R"(TOML parse error at line 3, column 21
  |
3 | tool_timeout_secs = -5
  |                     ^^
invalid value: integer `-5`, expected u64)"},
      // Outside both 64-bit ranges: a type fault, described with its 128-bit type.
      {kHead + "[mcp_servers.q]\ntool_timeout_secs = 18446744073709551616\n",
       R"(TOML parse error at line 3, column 21
  |
3 | tool_timeout_secs = 18446744073709551616
  |                     ^^^^^^^^^^^^^^^^^^^^
invalid type: integer `18446744073709551616` as i128, expected u64)"},
      {kHead + "[mcp_servers.q]\ntool_timeout_secs = -9_223_372_036_854_775_809\n",
       R"(TOML parse error at line 3, column 21
  |
3 | tool_timeout_secs = -9_223_372_036_854_775_809
  |                     ^^^^^^^^^^^^^^^^^^^^^^^^^^
invalid type: integer `-9223372036854775809` as i128, expected u64)"},
      {"default_provider = 0xFFFF_FFFF_FFFF_FFFF_FFFF_FFFF_FFFF_FFFF\n",
       R"(TOML parse error at line 1, column 20
  |
1 | default_provider = 0xFFFF_FFFF_FFFF_FFFF_FFFF_FFFF_FFFF_FFFF
  |                    ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^
invalid type: integer `340282366920938463463374607431768211455` as u128, expected a string)"},
      {kHead + "[extras]\nhuge = 170141183460469231731687303715884105728\n",
       R"(TOML parse error at line 3, column 8
  |
3 | huge = 170141183460469231731687303715884105728
  |        ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^
invalid value: integer `170141183460469231731687303715884105728` as u128, expected i128)"},
      {kHead + "[extras]\nhuger = -1\n",
       R"(TOML parse error at line 3, column 9
  |
3 | huger = -1
  |         ^^
invalid value: integer `-1`, expected u128)"},
      {kHead + "[extras]\noffset = 2147483648\n",
       R"(TOML parse error at line 3, column 10
  |
3 | offset = 2147483648
  |          ^^^^^^^^^^
invalid value: integer `2147483648`, expected i32)"},
      // Beyond 128 bits fails even where no field reads the value.
      {kHead + "unknown = 340282366920938463463374607431768211456\n",
       R"(TOML parse error at line 2, column 11
  |
2 | unknown = 340282366920938463463374607431768211456
  |           ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^
integer number overflowed)"},
      {kHead + "unknown = [-170141183460469231731687303715884105729]\n",
       R"(TOML parse error at line 2, column 12
  |
2 | unknown = [-170141183460469231731687303715884105729]
  |            ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^
integer number overflowed)"},
      {kHead + "[mcp_servers.q.extra]\nx = 1e400\n",
       R"(TOML parse error at line 3, column 5
  |
3 | x = 1e400
  |     ^^^^^
floating-point number overflowed)"},
  });
}

// The exponent may be any number of digits: its size against the mantissa's
// order decides between overflow (a fault) and underflow (zero).
TEST(TomlMessages, ExponentsOfAnySizeOverflowOrUnderflow) {
  // This local type hides the Case above for the rest of the test, as these rows need a verdict
  // and not a whole report.
  struct Case {
    std::string number;
    bool overflows;
  };
  // The rows aim at arithmetic on the exponent itself. 9223372036854775807 is the largest 64-bit
  // signed integer, and the mantissa 10 adds one more order of magnitude, so a plain sum would
  // wrap round. The same happens downwards with 0.001 and -9223372036854775808, and two rows have
  // exponents too long for 64 bits by themselves. A zero mantissa stays zero under any exponent.
  // 1.5e309 and 9.9e-400 are ordinary exponents just outside what a double can hold, whose largest
  // value is about 1.8e308.
  const Case cases[] = {
      {"10e9223372036854775807", true},
      {"1e9223372036854775807", true},
      {"-10e+9223372036854775807", true},
      {"0.01e9223372036854775807", true},
      {"10e92233720368547758070", true},
      {"1.5e309", true},
      {"10e-9223372036854775808", false},
      {"0.001e-9223372036854775808", false},
      {"1e-92233720368547758080", false},
      {"0.0e9223372036854775807", false},
      {"9.9e-400", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // Only the parser runs here, with no record behind it, so an overflow is a fault of the
    // document itself.
    auto document = parse("x = " + c.number + "\n");
    if (c.overflows) {
      ASSERT_FALSE(document.has_value());
      EXPECT_EQ(document.error().message(), "floating-point number overflowed");
      // "x = " takes four characters, so the number starts at column 5.
      EXPECT_EQ(document.error().column(), 5u);
    } else {
      ASSERT_TRUE(document.has_value()) << document.error().display();
      const double* value = document->root.get_if<Table>()->find("x")->get_if<double>();
      // The pointer is null if the value was not read as a float, so this must hold before it is
      // dereferenced.
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(*value, 0.0);
    }
  }
}

TEST(TomlMessages, MissingFieldsAndShortPositionalRecords) {
  // Key names are matched by case, so Default_Provider does not count as default_provider, and the
  // report is about the absent field and not the unexpected one. A record may also be written as
  // an array, which gives its fields by position. The length in those messages is not the size of
  // the array: ["npx"] has one element and reports 3, while an empty array reports 0 for one
  // record and 1 for the other.
  expect_reports({
      {"", R"(TOML parse error at line 1, column 1
  |
1 |
  | ^
missing field `default_provider`)"},
      {"Default_Provider = \"x\"\n",
       R"(TOML parse error at line 1, column 1
  |
1 | Default_Provider = "x"
  | ^
missing field `default_provider`)"},
      {kHead + "[providers.p]\ndefault_model = \"m\"\n",
       R"(TOML parse error at line 2, column 1
  |
2 | [providers.p]
  | ^^^^^^^^^^^^^
missing field `api_base`)"},
      {kHead + "providers.p = { api_base = \"a\", default_model = \"m\" }\n",
       R"(TOML parse error at line 2, column 15
  |
2 | providers.p = { api_base = "a", default_model = "m" }
  |               ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^
missing field `models`)"},
      {kHead + "[mcp_servers]\nq = []\n",
       R"(TOML parse error at line 3, column 5
  |
3 | q = []
  |     ^^
invalid length 0, expected struct McpServerConfig with 6 elements)"},
      {kHead + "[mcp_servers]\nq = [\"npx\"]\n",
       R"(TOML parse error at line 3, column 5
  |
3 | q = ["npx"]
  |     ^^^^^^^
invalid length 3, expected struct McpServerConfig with 6 elements)"},
      {kHead + "providers.p = []\n",
       R"(TOML parse error at line 2, column 15
  |
2 | providers.p = []
  |               ^^
invalid length 1, expected struct ProviderConfig with 10 elements)"},
  });
}

// An enumeration is written as a plain name or as a table whose single key is the name. The faults
// run from the outside in: a value that is neither string nor table, a table with no key or more
// than one, an unknown name, and last the content behind a known name.
TEST(TomlMessages, EnumerationsByNameOrOneKeyTable) {
  // The marker narrows with the fault. A wrong number of keys marks the whole table at column 12,
  // an unknown key marks the key at column 14, and unwanted content marks that content at column
  // 20. Names are matched by case, so "OpenAI" is not `openai`. Two choices are joined with "or",
  // while four are listed after "one of". For `off` the content is refused when it is a filled
  // table, a filled array or a date.
  expect_reports({
      {kProvider + "kind = \"OpenAI\"\n",
       R"(TOML parse error at line 6, column 8
  |
6 | kind = "OpenAI"
  |        ^^^^^^^^
unknown variant `OpenAI`, expected one of `openai`, `anthropic`, `gemini`, `openai_compatible`)"},
      {kProvider + "thinking = { on = {} }\n",
       R"(TOML parse error at line 6, column 14
  |
6 | thinking = { on = {} }
  |              ^^
unknown variant `on`, expected `adaptive` or `off`)"},
      {kProvider + "thinking = false\n",
       R"(TOML parse error at line 6, column 12
  |
6 | thinking = false
  |            ^^^^^
wanted string or table)"},
      {kProvider + "thinking = {}\n",
       R"(TOML parse error at line 6, column 12
  |
6 | thinking = {}
  |            ^^
wanted exactly 1 element, found 0 elements)"},
      {kProvider + "thinking = { off = [], adaptive = [] }\n",
       R"(TOML parse error at line 6, column 12
  |
6 | thinking = { off = [], adaptive = [] }
  |            ^^^^^^^^^^^^^^^^^^^^^^^^^^^
wanted exactly 1 element, more than 1 element)"},
      {kProvider + "thinking = { off = { a = 1 } }\n",
       R"(TOML parse error at line 6, column 20
  |
6 | thinking = { off = { a = 1 } }
  |                    ^^^^^^^^^
expected empty table)"},
      {kProvider + "thinking = { off = [1] }\n",
       R"(TOML parse error at line 6, column 20
  |
6 | thinking = { off = [1] }
  |                    ^^^
expected empty array)"},
      {kProvider + "thinking = { off = 1979-05-27 }\n",
       R"(TOML parse error at line 6, column 20
  |
6 | thinking = { off = 1979-05-27 }
  |                    ^^^^^^^^^^
expected table, found datetime)"},
  });
}

// None of these documents sets default_provider, yet no report mentions it: a syntax fault ends
// the reading before the record is filled. If the parser wrongly let one through, the row would
// fail with a missing field report instead of passing.
TEST(TomlMessages, SyntaxFaults) {
  // A repeated header is marked whole, but a header that passes through an unsuitable key is
  // marked at that key, so [a.c] points at column 2. In the tab row the two-byte ä counts once,
  // which puts the backslash at column 9. Bytes that cannot be shown are quoted as U+FFFD. A lone
  // carriage return does not end the line, so "b = 2" stays in the quote. Some literals are split
  // because a hexadecimal escape would swallow a following hex digit such as "b".
  expect_reports({
      {"a = 1\na = 2\n", R"(TOML parse error at line 2, column 1
  |
2 | a = 2
  | ^
duplicate key `a`)"},
      {"[x]\na = 1\n\n[x]\n", R"(TOML parse error at line 4, column 1
  |
4 | [x]
  | ^^^
table `x` is already defined)"},
      {"[a.b]\n[a]\nb.c = 1\n", R"(TOML parse error at line 3, column 1
  |
3 | b.c = 1
  | ^
table `a.b` is defined by a header and cannot be extended by dotted keys)"},
      {"a = { b = 1 }\n[a.c]\n", R"(TOML parse error at line 2, column 2
  |
2 | [a.c]
  |  ^
cannot extend inline table `a`)"},
      {"a = [1]\n[[a]]\n", R"(TOML parse error at line 2, column 1
  |
2 | [[a]]
  | ^^^^^
key `a` is already defined and is not an array of tables)"},
      {"a = 1\n[a.b]\n", R"(TOML parse error at line 2, column 2
  |
2 | [a.b]
  |  ^
key `a` is not a table)"},
      // Columns count characters, and a tab before the fault stays a tab.
      {"\t\"ä\" = \"\\q\"\n",
       "TOML parse error at line 1, column 9\n  |\n1 | \t\"ä\" = \"\\q\"\n"
       "  | \t       ^^\ninvalid escape sequence `\\q`"},
      {"x = \"\\uD800\"\n", R"(TOML parse error at line 1, column 6
  |
1 | x = "\uD800"
  |      ^^^^^^
escape `\uD800` is not a Unicode scalar value)"},
      {"x = \"\\xZZ\"\n", R"(TOML parse error at line 1, column 6
  |
1 | x = "\xZZ"
  |      ^^^
expected 2 hexadecimal digits after `\x`)"},
      {"x = 1\n\n[y]\nz = \"abc\n", R"(TOML parse error at line 4, column 5
  |
4 | z = "abc
  |     ^^^^
unterminated string)"},
      {"a = \"\x01\"\n",
       "TOML parse error at line 1, column 6\n  |\n1 | a = \"\xEF\xBF\xBD\"\n"
       "  |      ^\ncontrol character U+0001 must be escaped in a string"},
      {"a = 1\rb = 2\n",
       "TOML parse error at line 1, column 6\n  |\n1 | a = 1\xEF\xBF\xBD"
       "b = 2\n"
       "  |      ^\ncarriage return must be followed by a line feed"},
      {"a = \"\xFF\"\n",
       "TOML parse error at line 1, column 6\n  |\n1 | a = \"\xEF\xBF\xBD\"\n"
       "  |      ^\ninvalid UTF-8"},
      {"a =\n", R"(TOML parse error at line 1, column 4
  |
1 | a =
  |    ^
expected a value)"},
      {"a = 1 b\n", R"(TOML parse error at line 1, column 7
  |
1 | a = 1 b
  |       ^
expected a newline or the end of the document)"},
      {"a b = 1\n", R"(TOML parse error at line 1, column 3
  |
1 | a b = 1
  |   ^
expected `=` after a key)"},
      {"a = 01\n", R"(TOML parse error at line 1, column 5
  |
1 | a = 01
  |     ^^
leading zeros are not allowed in `01`)"},
      {"a = +0x1\n", R"(TOML parse error at line 1, column 5
  |
1 | a = +0x1
  |     ^^^^
a sign is not allowed on a hexadecimal, octal or binary integer)"},
      {"a = 1__2\n", R"(TOML parse error at line 1, column 5
  |
1 | a = 1__2
  |     ^^^^
invalid number `1__2`)"},
      {"a = 1979-02-29\n", R"(TOML parse error at line 1, column 5
  |
1 | a = 1979-02-29
  |     ^^^^^^^^^^
invalid date-time)"},
      {"a = [1,\r\n  2 3]\r\n", R"(TOML parse error at line 2, column 5
  |
2 |   2 3]
  |     ^
expected `,` or `]` after an array element)"},
      {"a = {b = 1\n", R"(TOML parse error at line 1, column 5
  |
1 | a = {b = 1
  |     ^
unterminated inline table)"},
  });
}

// Converting to the general error type must lose nothing: the text gains a prefix, and the
// original failure stays reachable as the source.
TEST(TomlMessages, CoreErrorPrefixesTheWholeReport) {
  auto config = read<sample::Config>(kHead + "max_iterations = -1\n");
  ASSERT_FALSE(config);
  CoreError error = to_core_error(config.error());
  EXPECT_TRUE(error.is(CoreError::Kind::TomlError));
  // The opening words appear twice on purpose of the format: once as the prefix of the error kind
  // and once as the first line of the report.
  EXPECT_EQ(error.display(), R"(TOML parse error: TOML parse error at line 2, column 18
  |
2 | max_iterations = -1
  |                  ^^
invalid value: integer `-1`, expected usize)");
  // Checked for null first, since the lines below dereference the same lookup.
  ASSERT_NE(error.find_source<TomlFailure>(), nullptr);
  // The message taken from the source is the bare fault, without prefix, position line or quoted
  // source; line and column are available as numbers.
  EXPECT_EQ(error.find_source<TomlFailure>()->message(),
            "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(error.find_source<TomlFailure>()->line(), 2u);
  EXPECT_EQ(error.find_source<TomlFailure>()->column(), 18u);
}

// A value built in code has no source text to quote, so the report drops the position line and the
// marker and names the path of keys instead.
TEST(TomlMessages, WithoutAPositionTheDottedKeyIsNamed) {
  // The tables are built from the inside out because each one is moved into its parent, after
  // which it must not be filled any further.
  Table entry;
  entry.insert("api_base", {}, Value(Integer{false, 5}));
  Table providers;
  providers.insert("p", {}, Value(std::move(entry)));
  Table root;
  // Set to a valid string so that the integer in api_base is the fault that gets reported.
  root.insert("default_provider", {}, Value(std::string("x")));
  root.insert("providers", {}, Value(std::move(providers)));
  auto config = read_value<sample::Config>(Value(std::move(root)));
  ASSERT_FALSE(config);
  // The empty braces passed to insert carry no position, and that absence has to reach the
  // failure.
  EXPECT_FALSE(config.error().has_position());
  EXPECT_EQ(config.error().display(),
            "invalid type: integer `5`, expected a string\nin `providers.p.api_base`");
}

}  // namespace
}  // namespace tarnwick::toml
