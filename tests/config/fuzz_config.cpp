// libFuzzer entries for config.toml and the "+++" front matter.
//
// fuzz_config: any text ends in a configuration or a report. A configuration
// must write, read back equal and rewrite to the same bytes; its lookups and
// model listing must not fail in any way but a value. A report must never
// show an API key the text holds.
//
// fuzz_frontmatter: the splitter's views lie within the text and account for
// it; a profile parses or fails with one of its two messages.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "config/front_matter.hpp"
#include "config/models_info.hpp"
#include "config/subagents.hpp"
#include "toml/reader.hpp"

using namespace tarnwick;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kReportAlphabet = "TOML parse error: at line 0123456789, column\n|^";

// Whether the report shows the key. A key of 8 bytes or more is the key
// wherever its text stands; a shorter one may stand inside other text by
// chance ("1" in "-1"), so only a token of its own counts: no letter, digit
// or other character that continues a bare token glued to either end.
bool shows_key(std::string_view report, std::string_view key) {
  auto glues = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || u >= 0x80 ||
           std::string_view("_-+.:").find(c) != std::string_view::npos;
  };
  for (std::size_t at = report.find(key); at != std::string_view::npos;
       at = report.find(key, at + 1)) {
    if (key.size() >= 8) return true;
    std::size_t end = at + key.size();
    bool glued_left = at > 0 && glues(key.front()) && glues(report[at - 1]);
    bool glued_right = end < report.size() && glues(key.back()) && glues(report[end]);
    if (!glued_left && !glued_right) return true;
  }
  return false;
}

void check_no_key_in(std::string_view text, const std::string& report) {
  auto document = toml::parse(text);
  if (!document) return;
  const toml::Value* providers = document->root.get_if<toml::Table>()->find("providers");
  const auto* entries = providers != nullptr ? providers->get_if<toml::Table>() : nullptr;
  if (entries == nullptr) return;
  for (const auto& entry : entries->entries()) {
    const auto* table = entry.value.get_if<toml::Table>();
    const toml::Value* key = table != nullptr ? table->find("api_key") : nullptr;
    const auto* value = key != nullptr ? key->get_if<std::string>() : nullptr;
    // The mask's own character can make a key appear where none was.
    if (value == nullptr || value->find('*') != std::string::npos) continue;
    // A key spelled only with the letters of the report's own wording (say
    // "se error at line ") can stand in it without having leaked.
    if (value->find_first_not_of(kReportAlphabet) == std::string::npos) continue;
    check(!shows_key(report, *value));
  }
}

[[maybe_unused]] void fuzz_config(std::string_view text) {
  auto parsed = AppConfig::from_toml_str(text);
  if (!parsed) {
    std::string report = parsed.error().display();
    check(parsed.error().is(CoreError::Kind::TomlError));
    check_no_key_in(text, report);
    return;
  }
  const AppConfig& config = parsed->config;
  auto written = config.to_toml_str();
  check(written.has_value());
  auto again = AppConfig::from_toml_str(*written);
  check(again.has_value() && again->config == config && again->ignored_keys.empty());
  auto rewritten = again->config.to_toml_str();
  check(rewritten.has_value() && *rewritten == *written);

  for (const auto& [name, entry] : config.providers) {
    (void)config.resolve_provider(name);
    (void)config.resolve_provider_model(name, entry.default_model);
  }
  (void)config.resolve_provider(config.default_provider);
  ModelsInfo info = ModelsInfo::from_config(config);
  auto info_again = ModelsInfo::from_json(info.to_json().dump());
  check(info_again.has_value() && *info_again == info);
}

bool within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

[[maybe_unused]] void fuzz_frontmatter(std::string_view text) {
  auto split = split_front_matter(text);
  if (split) {
    check(within(split->body, text));
    check(split->body.data() + split->body.size() == text.data() + text.size());
    if (split->front_matter) check(within(*split->front_matter, text));
  }
  auto definition = parse_subagent_file("fuzz", text);
  if (!definition) {
    check(definition.error().is(CoreError::Kind::ParseError));
    check(!split || definition.error().text().starts_with("invalid frontmatter: "));
    return;
  }
  check(definition->name == "fuzz" && split.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
#ifdef TW_FUZZ_FRONTMATTER
  fuzz_frontmatter(text);
#else
  fuzz_config(text);
#endif
  return 0;
}
