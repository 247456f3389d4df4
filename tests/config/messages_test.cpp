// The TOML reader's reports as a user meets them through config.toml: every
// message form, with the line and column of the fault; and no report ever
// shows an API key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/app_config.hpp"

namespace tarnwick {
namespace {

// Feeds small faulty documents to the configuration reader and compares the displayed error with
// the expected position and message. Documents are built from shared prefixes of known length, so
// a Case can state its line and column as plain numbers, both counted from 1. report_of turns a
// document into its report, and the tests differ in how strictly they compare it: the large table
// checks the start and the end, while the tests about keys demand the exact text, because there
// any quoted source line would be a difference.
struct Case {
  std::string document;
  int line;
  int column;
  std::string message;
};

// A document that loads returns a text that fits no expected report, so the case fails in the
// caller's comparison with its document shown. The check of the error's kind does not stop the
// test, so the report is still compared.
std::string report_of(const std::string& document) {
  auto parsed = AppConfig::from_toml_str(document);
  if (parsed) return "(read without a fault)";
  EXPECT_TRUE(parsed.error().is(CoreError::Kind::TomlError)) << parsed.error().debug();
  return parsed.error().display();
}

const std::string kHead = "default_provider = \"p\"\n";
const std::string kProvider =
    kHead + "[providers.p]\napi_base = \"https://x\"\ndefault_model = \"m\"\nmodels = []\n";
const std::string kServer = kHead + "[mcp_servers.s]\n";

TEST(ConfigMessages, EveryReaderMessageNamesLineAndColumn) {
  // Several numbers sit just past a limit: 4294967296 is 2^32, one more than u32 holds;
  // 18446744073709551616 is 2^64 and is named as i128; 2^127 no longer fits that and is named as
  // u128. The 40-digit integer exceeds even u128, so it fails under an unknown key too. For a
  // record written as an array, the length in the message need not be the array's own: `p = []`
  // reports 1 and `s = ["npx"]` reports 3.
  const std::vector<Case> cases = {
      // Top level.
      {"", 1, 1, "missing field `default_provider`"},
      {"Default_Provider = \"p\"\n", 1, 1, "missing field `default_provider`"},
      {"default_provider = 5\n", 1, 20, "invalid type: integer `5`, expected a string"},
      {"default_provider = 1979-05-27\n", 1, 20, "invalid type: map, expected a string"},
      {kHead + "max_iterations = -1\n", 2, 18, "invalid value: integer `-1`, expected usize"},
      {kHead + "max_iterations = 10.0\n", 2, 18,
       "invalid type: floating point `10.0`, expected usize"},
      {kHead + "max_iterations = \"10\"\n", 2, 18, "invalid type: string \"10\", expected usize"},
      {kHead + "allow_shell = \"true\"\n", 2, 15,
       "invalid type: string \"true\", expected a boolean"},
      {kHead + "default_skills = \"a\"\n", 2, 18,
       "invalid type: string \"a\", expected a sequence"},
      {kHead + "work_dir = 7\n", 2, 12, "invalid type: integer `7`, expected path string"},
      {kHead + "tui = 5\n", 2, 7, "invalid type: integer `5`, expected struct TuiConfig"},
      {kHead + "[memory]\ntop_k = -3\n", 3, 9, "invalid value: integer `-3`, expected usize"},
      {kHead + "providers = \"x\"\n", 2, 13, "invalid type: string \"x\", expected a map"},
      // Provider entries.
      {kHead + "[providers]\np = \"x\"\n", 3, 5,
       "invalid type: string \"x\", expected struct ProviderConfig"},
      {kHead + "[providers.p]\napi_base = \"https://x\"\ndefault_model = \"m\"\n", 2, 1,
       "missing field `models`"},
      {kHead + "[providers.p]\napibase = \"https://x\"\ndefault_model = \"m\"\n", 2, 1,
       "missing field `api_base`"},
      {kHead + "[providers]\np = [\"openai\", \"https://x\", \"m\"]\n", 3, 5,
       "invalid length 3, expected struct ProviderConfig with 10 elements"},
      {kHead + "[providers]\np = []\n", 3, 5,
       "invalid length 1, expected struct ProviderConfig with 10 elements"},
      {kProvider + "kind = \"OpenAI\"\n", 6, 8,
       "unknown variant `OpenAI`, expected one of `openai`, `anthropic`, `gemini`, "
       "`openai_compatible`"},
      {kProvider + "thinking = \"Adaptive\"\n", 6, 12,
       "unknown variant `Adaptive`, expected `adaptive` or `off`"},
      {kProvider + "thinking = false\n", 6, 12, "wanted string or table"},
      {kProvider + "kind = {}\n", 6, 8, "wanted exactly 1 element, found 0 elements"},
      {kProvider + "kind = { openai = {}, gemini = {} }\n", 6, 8,
       "wanted exactly 1 element, more than 1 element"},
      {kProvider + "kind = { anthropic = { x = 1 } }\n", 6, 22, "expected empty table"},
      {kProvider + "kind = { anthropic = [1] }\n", 6, 22, "expected empty array"},
      {kProvider + "kind = { anthropic = \"x\" }\n", 6, 22, "expected table, found string"},
      {kProvider + "max_tokens = 4294967296\n", 6, 14,
       "invalid value: integer `4294967296`, expected u32"},
      {kProvider + "max_tokens = 16000.0\n", 6, 14,
       "invalid type: floating point `16000.0`, expected u32"},
      {kProvider + "timeout_secs = -1\n", 6, 16, "invalid value: integer `-1`, expected u64"},
      {kHead + "[providers.p]\napi_base = \"https://x\"\ndefault_model = \"m\"\nmodels = \"m\"\n",
       5, 10, "invalid type: string \"m\", expected a sequence"},
      {kHead +
           "[providers.p]\napi_base = \"https://x\"\ndefault_model = \"m\"\nmodels = [\"m\", 1]\n",
       5, 16, "invalid type: integer `1`, expected a string"},
      // MCP server entries.
      {kHead + "mcp_servers = []\n", 2, 15, "invalid type: sequence, expected a map"},
      {kHead + "[mcp_servers]\ns = \"npx\"\n", 3, 5,
       "invalid type: string \"npx\", expected struct McpServerConfig"},
      {kHead + "[mcp_servers]\ns = []\n", 3, 5,
       "invalid length 0, expected struct McpServerConfig with 6 elements"},
      {kHead + "[mcp_servers]\ns = [\"npx\"]\n", 3, 5,
       "invalid length 3, expected struct McpServerConfig with 6 elements"},
      {kServer + "args = \"-y\"\n", 3, 8, "invalid type: string \"-y\", expected a sequence"},
      {kServer + "env = { PORT = 8080 }\n", 3, 16,
       "invalid type: integer `8080`, expected a string"},
      {kServer + "headers = 1\n", 3, 11, "invalid type: integer `1`, expected a map"},
      {kServer + "tool_timeout_secs = -5\n", 3, 21, "invalid value: integer `-5`, expected u64"},
      {kServer + "tool_timeout_secs = 30.0\n", 3, 21,
       "invalid type: floating point `30.0`, expected u64"},
      {kServer + "tool_timeout_secs = 18446744073709551616\n", 3, 21,
       "invalid type: integer `18446744073709551616` as i128, expected u64"},
      {kServer + "tool_timeout_secs = 170141183460469231731687303715884105728\n", 3, 21,
       "invalid type: integer `170141183460469231731687303715884105728` as u128, expected u64"},
      // Unknown keys are skipped unchecked, except for numbers no reader holds.
      {kServer + "extra = 1234567890123456789012345678901234567890\n", 3, 9,
       "integer number overflowed"},
      {kHead + "[tui]\nglow = 1e400\n", 3, 8, "floating-point number overflowed"},
      // TOML-level faults.
      {kHead + "default_provider = \"q\"\n", 2, 1, "duplicate key `default_provider`"},
      {kHead + "[providers.p]\n[providers.p]\n", 3, 1, "table `providers.p` is already defined"},
      {kHead + "max_iterations = \n", 2, 18, "expected a value"},
  };
  for (const Case& c : cases) {
    std::string report = report_of(c.document);
    // The words "TOML parse error" really stand twice in the displayed text. The newline closes
    // the column number, so an expected column 1 cannot match a report that says column 18.
    std::string position = "TOML parse error: TOML parse error at line " + std::to_string(c.line) +
                           ", column " + std::to_string(c.column) + "\n";
    EXPECT_TRUE(report.starts_with(position)) << "document:\n"
                                              << c.document << "report:\n"
                                              << report;
    // The leading newline makes the message fill the report's last line; without it, a longer
    // message with the same ending would pass. The quoted source between the two parts is left to
    // the next test.
    EXPECT_TRUE(report.ends_with("\n" + c.message)) << "document:\n"
                                                    << c.document << "report:\n"
                                                    << report;
  }
}

TEST(ConfigMessages, ReportQuotesTheLineAndMarksTheFault) {
  // The value starts after 17 characters, at column 18, and the two carets cover both characters
  // of -1.
  EXPECT_EQ(report_of(kHead + "max_iterations = -1\n"),
            "TOML parse error: TOML parse error at line 2, column 18\n"
            "  |\n"
            "2 | max_iterations = -1\n"
            "  |                  ^^\n"
            "invalid value: integer `-1`, expected usize");
}

// A fault on a line that carries a key is reported by position and message
// alone; the key shows nowhere.
TEST(ConfigMessages, ReportsNeverShowAnApiKey) {
  const std::string secret = "sk-SECRET-4242";
  // The key reaches the report by different routes: on the same line as another value's fault, as
  // the faulty value itself, in broken syntax around it, and in a comment. Where the message would
  // quote the key, as when it stands again as the array's tenth element and is read as a thinking
  // mode, the expected text has **** in its place.
  const std::vector<Case> cases = {
      {kHead +
           "[providers]\np = { api_base = \"https://x\", default_model = \"m\", models = 5, "
           "api_key = \"" +
           secret + "\" }\n",
       3, 61, "invalid type: integer `5`, expected a sequence"},
      {kHead + "[providers]\np = [\"openai\", \"https://x\", \"m\", [], \"ENV\", \"" + secret +
           "\", \"soon\"]\n",
       3, 63, "invalid type: string \"soon\", expected u64"},
      {kHead + "[providers]\np = [\"openai\", \"https://x\", \"m\", [], \"ENV\", \"" + secret +
           "\", 1, 2, 3, \"" + secret + "\"]\n",
       3, 72, "unknown variant `****`, expected `adaptive` or `off`"},
      {kProvider + "api_key = \"" + secret + "\n", 6, 11, "unterminated string"},
      {kProvider + "api_key = " + secret + "\n", 6, 11, "expected a value"},
      {kProvider + "api_key = 4242" + secret + "\n", 6, 11, "invalid number `****`"},
      {kProvider + "api_key = \"" + secret + "\" trailing\n", 6, 28,
       "expected a newline or the end of the document"},
      // The key's text in a comment on the faulting line of another key.
      {kProvider + "api_key = \"" + secret + "\"\ntimeout_secs = -1 # was " + secret + "\n", 7, 16,
       "invalid value: integer `-1`, expected u64"},
  };
  for (const Case& c : cases) {
    std::string report = report_of(c.document);
    EXPECT_EQ(report.find(secret), std::string::npos) << report;
    // Equality also shows that the source excerpt is gone altogether: the message follows the
    // position line directly, with no gutter or carets between.
    EXPECT_EQ(report, "TOML parse error: TOML parse error at line " + std::to_string(c.line) +
                          ", column " + std::to_string(c.column) + "\n" + c.message)
        << "document:\n"
        << c.document;
  }
  // Written with an escape, the key's text differs from its value; neither shows.
  std::string escaped = report_of(
      kHead +
      "[providers]\np = [\"openai\", \"https://x\", \"m\", [], \"ENV\", \"sk-\\u0041BC\", 1.5]\n");
  EXPECT_EQ(escaped,
            "TOML parse error: TOML parse error at line 3, column 60\ninvalid type: floating point "
            "`1.5`, expected u64");
}

// A short key's text inside other values is no key: those reports stay
// whole. Where it stands as a value of its own, it is masked as any key.
TEST(ConfigMessages, AShortKeyIsMaskedOnlyWhereItStandsAsAValue) {
  const std::string head = kProvider + "api_key = \"1\"\n";
  // The 1 in -1 is joined to the minus sign and so does not count as the key; the excerpt and the
  // message stay as they are without a key.
  EXPECT_EQ(report_of(head + "timeout_secs = -1\n"),
            "TOML parse error: TOML parse error at line 7, column 16\n"
            "  |\n"
            "7 | timeout_secs = -1\n"
            "  |                ^^\n"
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(report_of(head + "timeout_secs = 1.5\n"),
            "TOML parse error: TOML parse error at line 7, column 16\n"
            "  |\n"
            "7 | timeout_secs = 1.5\n"
            "  |                ^^^\n"
            "invalid type: floating point `1.5`, expected u64");
  // In the first two documents the string "1" is the faulty value, so the message masks it. In the
  // third the message keeps its -1, but the 1 in the comment stands by itself, so the excerpt is
  // dropped.
  const std::vector<Case> masked = {
      {head + "thinking = \"1\"\n", 7, 12, "unknown variant `****`, expected `adaptive` or `off`"},
      {head + "timeout_secs = \"1\"\n", 7, 16, "invalid type: string \"****\", expected u64"},
      {head + "timeout_secs = -1 # 1\n", 7, 16, "invalid value: integer `-1`, expected u64"},
  };
  for (const Case& c : masked) {
    EXPECT_EQ(report_of(c.document), "TOML parse error: TOML parse error at line " +
                                         std::to_string(c.line) + ", column " +
                                         std::to_string(c.column) + "\n" + c.message)
        << "document:\n"
        << c.document;
  }
}

}  // namespace
}  // namespace tarnwick
