// Reading records: defaults and presence, the positional form, maps in name
// order, enumerations, integer notations and widths, and the ignored keys.
#include "toml/record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "toml/sample_config.hpp"

namespace tarnwick::toml {
namespace {

using sample::Config;

// A list of records, for the index that an array element adds to a key path.
struct Palette {
  std::vector<TuiConfig> themes;
};

}  // namespace

// A specialization of Record has to sit in a namespace that encloses the template, which an
// unnamed namespace inside tarnwick::toml does not. That is why the unnamed one closes above and
// opens again below.
template <>
struct Record<Palette> {
  static constexpr std::string_view kName = "Palette";
  static constexpr auto kFields = std::tuple{field("themes", &Palette::themes).defaulted()};
};

namespace {

// The check is EXPECT because a failed ASSERT returns without a value, which a function returning
// Config cannot do. A text that fails to read is reported with its message, and the caller goes on
// with a default Config instead of dereferencing an empty result.
Config read_ok(const std::string& text, IgnoredKeys* ignored = nullptr) {
  auto config = read<Config>(text, ignored);
  EXPECT_TRUE(config) << config.error().display();
  return config ? *config : Config{};
}

std::vector<std::string> names(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [name, entry] : map) out.push_back(name);
  return out;
}

TEST(TomlRecord, AbsentKeysTakeTheirDefaults) {
  IgnoredKeys ignored;
  Config config = read_ok("default_provider = \"anthropic\"\n", &ignored);
  EXPECT_EQ(config.default_provider, "anthropic");
  EXPECT_EQ(config.max_iterations, 10u);
  EXPECT_FALSE(config.allow_shell);
  EXPECT_TRUE(config.providers.empty());
  EXPECT_TRUE(config.mcp_servers.empty());
  EXPECT_TRUE(config.default_skills.empty());
  EXPECT_FALSE(config.work_dir);
  EXPECT_FALSE(config.data_dir);
  EXPECT_FALSE(config.memory);
  EXPECT_FALSE(config.tui.theme_color);
  EXPECT_TRUE(ignored.empty());

  Config memory = read_ok("default_provider = \"a\"\n[memory]\nembedding_provider = \"p\"\n");
  ASSERT_TRUE(memory.memory);
  EXPECT_EQ(memory.memory->embedding_provider, "p");
  EXPECT_EQ(memory.memory->top_k, 5u);
  EXPECT_FALSE(memory.memory->embedding_model);
}

TEST(TomlRecord, UnknownKeysAreRecordedByDottedPathAtAnyDepth) {
  IgnoredKeys ignored;
  // Keys match by case, so Default_Provider is unknown, and its integer is no type error because
  // the value of an unknown key is not matched against a field.
  read_ok(R"(Default_Provider = 1
default_provider = "x"
[tui]
colour = "red"
[providers.p]
api_bsae = "typo"
api_base = "a"
default_model = "m"
models = []
[mcp_servers.s]
extra = { nested = { deep = 1 } }
[colours]
red = 1
)",
          &ignored);
  // Recording stops at the first unknown key on a path: extra is listed once, without nested.deep,
  // and colours without its red.
  EXPECT_EQ(ignored, (IgnoredKeys{"Default_Provider", "tui.colour", "providers.p.api_bsae",
                                  "mcp_servers.s.extra", "colours"}));

  // An array element adds its index; no list is kept when none is asked for.
  IgnoredKeys palette_ignored;
  auto palette =
      read<Palette>("[[themes]]\ntheme_color = \"a\"\n[[themes]]\nshade = 1\n", &palette_ignored);
  ASSERT_TRUE(palette) << palette.error().display();
  EXPECT_EQ(palette_ignored, (IgnoredKeys{"themes.1.shade"}));
  EXPECT_TRUE(read<Palette>("[[themes]]\nshade = 1\n"));

  // A misspelt required key is passed over, so the key then counts as missing.
  auto typo = read<Config>("default_provider = \"x\"\n[providers.p]\napi_bsae = \"a\"\n");
  ASSERT_FALSE(typo);
  EXPECT_EQ(typo.error().message(), "missing field `api_base`");
}

TEST(TomlRecord, IntegerNotationsAndTheEdgesOfEachWidth) {
  struct Row {
    std::string text;
    std::uint64_t expected;
  };
  // The first four rows write 16 in different notations, 0b1_0000 with a digit separator. Minus
  // zero is accepted for an unsigned field as plain 0. The last two rows fill all 64 bits, so a
  // reader that went through a signed 64-bit value would fail them.
  for (const Row& row : std::vector<Row>{{"0x10", 16},
                                         {"0o20", 16},
                                         {"0b1_0000", 16},
                                         {"+16", 16},
                                         {"0", 0},
                                         {"-0", 0},
                                         {"18446744073709551615", UINT64_MAX},
                                         {"0xFFFF_FFFF_FFFF_FFFF", UINT64_MAX}}) {
    Config config = read_ok("default_provider = \"x\"\nmax_iterations = " + row.text + "\n");
    EXPECT_EQ(config.max_iterations, row.expected) << row.text;
  }
  Config extras = read_ok(R"(default_provider = "x"
[extras]
offset = -2147483648
wide = -9223372036854775808
huge = -170141183460469231731687303715884105728
huger = 340282366920938463463374607431768211455
small = 255
ratio = -1.5e-3
numbers = [1, -2, 0x7FFF_FFFF_FFFF_FFFF]
)");
  ASSERT_TRUE(extras.extras);
  EXPECT_EQ(extras.extras->offset, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(extras.extras->wide, std::numeric_limits<std::int64_t>::min());
  // 2^127 does not fit a signed 128-bit integer, so the lowest value cannot be made by negating
  // it. The expression casts 2^126, negates that and doubles it, giving -2^127 without overflow.
  EXPECT_TRUE(extras.extras->huge == -static_cast<Int128>(Uint128{1} << 126) * 2);
  EXPECT_TRUE(extras.extras->huger == ~Uint128{0});
  EXPECT_EQ(extras.extras->small, 255);
  EXPECT_EQ(extras.extras->ratio, -1.5e-3);
  EXPECT_EQ(extras.extras->numbers, (std::vector<std::int64_t>{1, -2, INT64_MAX}));

  auto provider = read<Config>(
      "default_provider = \"x\"\n[providers.p]\napi_base = \"\"\ndefault_model = \"\"\nmodels = "
      "[]\n"
      "max_tokens = 4294967295\ncontext_window = 0\n");
  ASSERT_TRUE(provider) << provider.error().display();
  EXPECT_EQ(provider->providers.at("p").max_tokens, UINT32_MAX);
  EXPECT_EQ(provider->providers.at("p").context_window, 0u);
}

TEST(TomlRecord, PositionalFormFillsFieldsInDeclarationOrder) {
  // For p, ten elements fill kind through thinking and the eleventh is passed over. The dotted
  // keys must come before [mcp_servers], since after a header they would name keys inside that
  // table.
  Config config = read_ok(R"(default_provider = "x"
tui = ["blue"]
memory = []
providers.p = ["openai", "https://u", "m", ["m", "n"], "KEY_VAR", "k", 30, 4096, 8000, "off", "ignored"]
providers.q = ["gemini", "https://g", "g", [], "V", "k", 1, 2]
[mcp_servers]
s = ["npx", ["-y", "srv"], { A = "1" }, "http://u", { H = "v" }, 9]
t = ["run", [], {}, "http://t"]
)");
  EXPECT_EQ(config.tui.theme_color, "blue");
  ASSERT_TRUE(config.memory);
  // An empty array still makes the table present, with its fields at their defaults, which differs
  // from leaving memory out.
  EXPECT_EQ(*config.memory, MemoryConfig{});
  const ProviderConfig& p = config.providers.at("p");
  EXPECT_EQ(p.kind, ProviderKind::OpenAi);
  EXPECT_EQ(p.models, (std::vector<std::string>{"m", "n"}));
  EXPECT_EQ(p.max_tokens, 4096u);
  EXPECT_EQ(p.context_window, 8000u);
  EXPECT_EQ(p.thinking, ThinkingMode::Off);
  const ProviderConfig& q = config.providers.at("q");
  // The array for q ends at its eighth element, 2, which lands in max_tokens; the two fields after
  // it stay empty, just as absent keys would.
  EXPECT_EQ(q.max_tokens, 2u);
  EXPECT_FALSE(q.context_window);
  EXPECT_FALSE(q.thinking);
  const McpServerConfig& s = config.mcp_servers.at("s");
  EXPECT_EQ(s.args, (std::vector<std::string>{"-y", "srv"}));
  EXPECT_EQ(s.env.at("A"), "1");
  EXPECT_EQ(s.headers.at("H"), "v");
  EXPECT_EQ(s.tool_timeout_secs, 9u);
  const McpServerConfig& t = config.mcp_servers.at("t");
  EXPECT_TRUE(t.headers.empty());
  EXPECT_FALSE(t.tool_timeout_secs);
}

TEST(TomlRecord, MapsKeepNamesAsWrittenInByteOrder) {
  Config config = read_ok(R"(default_provider = "x"
[mcp_servers.b]
[mcp_servers.a]
[mcp_servers.B]
[mcp_servers."ab"]
[mcp_servers."with space.and dot"]
command = "x"
[providers.zeta]
api_base = "z"
default_model = "m"
models = []
[providers.alpha]
api_base = "a"
default_model = "m"
models = []
)");
  // Bytes decide: B is 0x42, a is 0x61 and b is 0x62, so the capital comes first and ab falls
  // between a and b. The quoted name stays one key although it holds a space and a dot; unquoted,
  // the dot would split it in two.
  EXPECT_EQ(names(config.mcp_servers),
            (std::vector<std::string>{"B", "a", "ab", "b", "with space.and dot"}));
  EXPECT_EQ(config.mcp_servers.at("a"), McpServerConfig{});
  EXPECT_EQ(names(config.providers), (std::vector<std::string>{"alpha", "zeta"}));
}

TEST(TomlRecord, TablesMayBeWrittenAsSectionsDottedKeysOrInlineTables) {
  const std::string expected_base = "https://a";
  for (const std::string& text : {
           std::string(
               "[providers.p]\napi_base = \"https://a\"\ndefault_model = \"m\"\nmodels = []\n"),
           std::string("providers.p.api_base = \"https://a\"\nproviders.p.default_model = \"m\"\n"
                       "providers.p.models = []\n"),
           std::string("providers = { p = { api_base = \"https://a\", default_model = \"m\", "
                       "models = [] } }\n"),
           std::string("providers = {\n  p = {\n    api_base = \"https://a\", # comment\n"
                       "    default_model = 'm',\n    models = [],\n  },\n}\n"),
       }) {
    // default_provider goes in front because after a [providers.p] header it would be read as a
    // key of that table.
    Config config = read_ok("default_provider = \"x\"\n" + text);
    ASSERT_EQ(config.providers.count("p"), 1u) << text;
    EXPECT_EQ(config.providers.at("p").api_base, expected_base) << text;
  }
}

TEST(TomlRecord, EnumerationsByNameOrByOneKeyTable) {
  const std::string head =
      "default_provider = \"x\"\n[providers.p]\napi_base = \"a\"\ndefault_model = \"m\"\nmodels = "
      "[]\n";
  EXPECT_EQ(read_ok(head + "kind = \"openai_compatible\"\n").providers.at("p").kind,
            ProviderKind::OpenAiCompatible);
  // In the table form the single key is the name, and its value carries nothing: an empty table
  // here, an empty array in the dotted form below.
  EXPECT_EQ(read_ok(head + "kind = { anthropic = {} }\n").providers.at("p").kind,
            ProviderKind::Anthropic);
  EXPECT_EQ(read_ok(head + "kind.gemini = []\n").providers.at("p").kind, ProviderKind::Gemini);
  EXPECT_EQ(enum_from_name<ThinkingMode>("off"), ThinkingMode::Off);
  EXPECT_EQ(enum_from_name<ThinkingMode>("Off"), std::nullopt);
  EXPECT_EQ(enum_name(ProviderKind::OpenAiCompatible), "openai_compatible");
}

TEST(TomlRecord, PathsAndStringsAreKeptExactlyAsWritten) {
  Config config = read_ok(
      "default_provider = '''\nmulti\nline'''\nwork_dir = \"~/work/../x\"\ndata_dir = 'C:\\data'\n"
      "default_skills = [\"\\u00e9\", \"\\e[1m\", \"\\x41\"]\n");
  EXPECT_EQ(config.default_provider, "multi\nline");
  // Comparing paths is lexical and does not fold "..", so this shows that neither the tilde nor
  // the parent step was resolved on reading.
  EXPECT_EQ(config.work_dir, std::filesystem::path("~/work/../x"));
  EXPECT_EQ(config.data_dir, std::filesystem::path("C:\\data"));
  EXPECT_EQ(config.default_skills, (std::vector<std::string>{"\xC3\xA9", "\x1B[1m", "A"}));
}

}  // namespace
}  // namespace tarnwick::toml
