#include "config/toml_report.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "toml/reader.hpp"
#include "toml/value.hpp"

namespace tarnwick::config {

namespace {

constexpr std::string_view kKeyName = "api_key";
constexpr std::string_view kMask = "****";
// Position of `api_key` in the positional form of a provider entry.
constexpr std::size_t kApiKeyPosition = 5;

class RedactedTomlFailure final : public ErrorSource {
 public:
  RedactedTomlFailure(std::size_t line, std::size_t column, std::string message)
      : line_(line), column_(column), message_(std::move(message)) {}
  std::string display() const override {
    return fmt::format("TOML parse error at line {}, column {}\n{}", line_, column_, message_);
  }

 private:
  std::size_t line_;
  std::size_t column_;
  std::string message_;
};

struct KnownKey {
  std::string value;
  toml::Span span;  // of its text in the source, quotes and escapes included
};

// The keys of the providers table when the text parses as TOML at all (the
// fault then lies in the record layer); none when it does not.
std::optional<std::vector<KnownKey>> known_keys(std::string_view source) {
  auto document = toml::parse(source);
  if (!document) return std::nullopt;
  std::vector<KnownKey> keys;
  const auto* root = document->root.get_if<toml::Table>();
  const toml::Value* providers = root->find("providers");
  const auto* entries = providers != nullptr ? providers->get_if<toml::Table>() : nullptr;
  if (entries == nullptr) return keys;
  for (const toml::Table::Entry& entry : entries->entries()) {
    const toml::Value* key = nullptr;
    if (const auto* table = entry.value.get_if<toml::Table>()) {
      key = table->find(kKeyName);
    } else if (const auto* array = entry.value.get_if<toml::Array>()) {
      if (array->items.size() > kApiKeyPosition) key = &array->items[kApiKeyPosition];
    }
    const auto* text = key != nullptr ? key->get_if<std::string>() : nullptr;
    if (text != nullptr && !text->empty()) keys.push_back({*text, key->span()});
  }
  return keys;
}

// The byte range of line `number` (1-based), without its line feed.
toml::Span line_span(std::string_view source, std::size_t number) {
  std::size_t begin = 0;
  for (std::size_t line = 1; line < number && begin != std::string_view::npos; ++line) {
    begin = source.find('\n', begin);
    if (begin != std::string_view::npos) ++begin;
  }
  if (begin == std::string_view::npos) return {source.size(), source.size()};
  std::size_t end = source.find('\n', begin);
  return {begin, end == std::string_view::npos ? source.size() : end};
}

bool overlaps(toml::Span a, toml::Span b) {
  return a.known() && b.known() && a.begin < b.end && b.begin < a.end;
}

bool mask_all(std::string& text, std::string_view secret) {
  bool found = false;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), kMask);
    at += kMask.size();
    found = true;
  }
  return found;
}

// A syntax fault has no parsed keys to mask, and some of its messages quote
// the source ("invalid number `...`"): on a key's line, hide every quote.
std::string mask_quoted(std::string_view message) {
  std::string out;
  bool inside = false;
  for (char c : message) {
    if (c == '`') {
      if (!inside) out.append("`").append(kMask).append("`");
      inside = !inside;
    } else if (!inside) {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

CoreError config_toml_error(toml::TomlFailure failure, std::string_view source) {
  if (!failure.has_position()) return toml::to_core_error(std::move(failure));
  toml::Span line = line_span(source, failure.line());
  std::optional<std::vector<KnownKey>> keys = known_keys(source);
  std::string message = failure.message();
  std::string_view line_text = source.substr(line.begin, line.end - line.begin);
  bool suspect = line_text.find(kKeyName) != std::string_view::npos;
  for (const KnownKey& key : keys.value_or(std::vector<KnownKey>{})) {
    // The key's text may stand elsewhere on the quoted line too (a comment, a
    // copy under another name), not only where the key is defined.
    suspect |= overlaps(key.span, line) || line_text.find(key.value) != std::string_view::npos;
    suspect |= mask_all(message, key.value);
  }
  if (!suspect) return toml::to_core_error(std::move(failure));
  if (!keys) message = mask_quoted(message);
  return CoreError::toml_error(std::make_shared<const RedactedTomlFailure>(
      failure.line(), failure.column(), std::move(message)));
}

}  // namespace tarnwick::config
