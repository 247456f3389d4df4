// Writing records: the fixed layout, faults, and that what is written reads
// back to the same record and rewrites to the same bytes.
#include "toml/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "toml/sample_config.hpp"

namespace tarnwick::toml {
namespace {

using sample::Config;

std::string written(const Config& config) {
  auto text = write(config);
  EXPECT_TRUE(text) << text.error().display();
  return text ? *text : std::string();
}

TEST(TomlWriter, EmptyMapsLeaveBareHeadersAndDefaultsAreWrittenOut) {
  Config config;
  config.default_provider = "anthropic";
  // Unset optional fields, such as work_dir and memory, get no line, while fields with a plain
  // default are spelled out. The two maps keep a header even when empty.
  EXPECT_EQ(written(config), R"(default_provider = "anthropic"
max_iterations = 10
default_skills = []
allow_shell = false

[tui]

[providers]

[mcp_servers]
)");
}

TEST(TomlWriter, FullLayout) {
  Config config;
  config.default_provider = "my provider";
  config.max_iterations = 25;
  config.default_skills = {"review"};
  config.work_dir = "~/work";
  config.allow_shell = true;
  config.data_dir = "C:\\data";
  config.tui.theme_color = "blue";
  ProviderConfig alpha;
  alpha.kind = ProviderKind::Anthropic;
  alpha.api_base = "https://api.example";
  alpha.default_model = "m1";
  alpha.models = {"m1", "m2"};
  alpha.env_var = "KEY";
  alpha.timeout_secs = 60;
  alpha.thinking = ThinkingMode::Adaptive;
  config.providers["my provider"] = alpha;
  ProviderConfig beta;
  beta.api_base = "b";
  beta.default_model = "x";
  beta.models = {"x"};
  beta.max_tokens = 4096;
  config.providers["beta.v2"] = beta;
  McpServerConfig files;
  files.command = "npx";
  files.args = {"-y", "server-files"};
  config.mcp_servers["files"] = files;
  McpServerConfig web;
  web.url = "http://localhost:8080/mcp";
  web.env["TOKEN"] = "t\"q";
  web.headers["Authorization"] = "Bearer x";
  web.tool_timeout_secs = 30;
  config.mcp_servers["web"] = web;
  config.memory = MemoryConfig{};
  config.memory->db_path = "/var/memory.db";
  // beta.v2 was inserted second but comes first, as the map sorts by name; both names are quoted,
  // one for its dot and one for its space. A list of two items goes one per line, shorter ones
  // stay on a single line. C:\data and t"q take single quotes, which need no escapes. The env and
  // headers tables follow the server's own keys, since a key written after their headers would
  // belong to them.
  EXPECT_EQ(written(config), R"(default_provider = "my provider"
max_iterations = 25
default_skills = ["review"]
work_dir = "~/work"
allow_shell = true
data_dir = 'C:\data'

[tui]
theme_color = "blue"

[providers."beta.v2"]
api_base = "b"
default_model = "x"
models = ["x"]
max_tokens = 4096

[providers."my provider"]
kind = "anthropic"
api_base = "https://api.example"
default_model = "m1"
models = [
    "m1",
    "m2",
]
env_var = "KEY"
timeout_secs = 60
thinking = "adaptive"

[mcp_servers.files]
command = "npx"
args = [
    "-y",
    "server-files",
]

[mcp_servers.files.env]

[mcp_servers.files.headers]

[mcp_servers.web]
args = []
url = "http://localhost:8080/mcp"
tool_timeout_secs = 30

[mcp_servers.web.env]
TOKEN = 't"q'

[mcp_servers.web.headers]
Authorization = "Bearer x"

[memory]
db_path = "/var/memory.db"
top_k = 5
)");

  auto again = read<Config>(written(config));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, config);
}

TEST(TomlWriter, EveryValueFormReadsBackAndRewritesToTheSameBytes) {
  Config config;
  // The control bytes rule out a single-quoted literal, which cannot hold them, so this text can
  // only be written with escapes. The tail is a two-byte and a four-byte UTF-8 character.
  config.default_provider =
      std::string("tab\there, newline\nthere, \x01, \x7F, quote ' and \" and \\ ") +
      "\xC3\xA9\xF0\x9F\x98\x80";
  config.default_skills = {"", "'", "\\", "a\"b'c"};
  config.extras.emplace();
  config.extras->offset = std::numeric_limits<std::int32_t>::min();
  config.extras->wide = std::numeric_limits<std::int64_t>::max();
  config.extras->huge = -static_cast<Int128>(Uint128{1} << 126) * 2;
  config.extras->huger = ~Uint128{0};
  config.extras->small = 7;
  config.extras->ratio = 0.1;
  config.extras->numbers = {-1, 0, 1};
  McpServerConfig server;
  // Neither an empty name nor one with a control byte can be a bare key, so both must be quoted.
  server.env[""] = "empty name";
  server.env["k\x1B"] = "escape";
  config.mcp_servers["\xC3\xA9"] = server;

  std::string text = written(config);
  auto again = read<Config>(text);
  ASSERT_TRUE(again) << again.error().display() << "\n" << text;
  EXPECT_EQ(*again, config);
  // Equal records could still come from differing texts; this also pins the layout, so that saving
  // an unchanged record changes no byte.
  EXPECT_EQ(written(*again), text);

  for (double number : {1e300, -0.0, 5e-324, 100.0, std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()}) {
    config.extras->ratio = number;
    auto back = read<Config>(written(config));
    ASSERT_TRUE(back) << back.error().display();
    // -0.0 == 0.0 holds, so the equality below cannot tell whether the minus survived; the sign
    // bit can.
    EXPECT_EQ(std::signbit(back->extras->ratio), std::signbit(number));
    EXPECT_EQ(back->extras->ratio, number);
  }
  // NaN is unequal to itself, so it cannot go through the loop's equality check.
  config.extras->ratio = std::numeric_limits<double>::quiet_NaN();
  auto nan = read<Config>(written(config));
  ASSERT_TRUE(nan) << nan.error().display();
  EXPECT_TRUE(std::isnan(nan->extras->ratio));
}

TEST(TomlWriter, TextThatIsNotUtf8FailsAndNothingIsWritten) {
  Config config;
  config.default_provider = "x";
  config.work_dir = std::filesystem::path("/tmp/\xFF");
  auto path = write(config);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().display(), "path contains invalid UTF-8 characters");

  // Each fault is cleared before the next is planted, so that an error can come from one place
  // only. 0xC3 opens a two-byte character that never continues, and the message for such a string
  // differs from the one for a path.
  config.work_dir.reset();
  config.default_skills = {"\xC3"};
  auto text = write(config);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), "an error occurred when writing a value");

  config.default_skills.clear();
  config.mcp_servers["\xFE"] = McpServerConfig{};
  EXPECT_FALSE(write(config));
}

}  // namespace
}  // namespace tarnwick::toml
