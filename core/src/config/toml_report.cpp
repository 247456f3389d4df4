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

// A key this long found inside other text is the key itself (pasted into a
// name, say); a shorter one may stand there by chance, as "1" does in "-1",
// and counts only where it stands as a value of its own.
constexpr std::size_t kDistinctKeyLength = 8;

// Characters that continue a bare token: a number, a date-time, a bare key,
// a word (any byte of a multi-byte character included).
bool continues_token(char c) {
  auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '+' || c == '.' || c == ':' || u >= 0x80;
}

// Whether the key's text at `at` in `text` is the key: it stands as a token of
// its own (no token character glued to either end of it), or the key is
// distinct enough to count wherever it stands.
bool is_key_at(std::string_view text, std::size_t at, std::string_view key) {
  if (key.size() >= kDistinctKeyLength) return true;
  std::size_t end = at + key.size();
  bool open_left = at == 0 || !continues_token(key.front()) || !continues_token(text[at - 1]);
  bool open_right =
      end == text.size() || !continues_token(key.back()) || !continues_token(text[end]);
  return open_left && open_right;
}

bool contains_key(std::string_view text, std::string_view key) {
  for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    if (is_key_at(text, at, key)) return true;
  }
  return false;
}

// Replaces each place where the key stands (left to right, not overlapping)
// with the mask; true when there was one.
bool mask_key(std::string& text, std::string_view key) {
  std::string out;
  std::size_t copied = 0;
  bool found = false;
  for (std::size_t at = text.find(key); at != std::string::npos;) {
    if (!is_key_at(text, at, key)) {
      at = text.find(key, at + 1);
      continue;
    }
    out.append(text, copied, at - copied).append(kMask);
    copied = at + key.size();
    found = true;
    at = text.find(key, copied);
  }
  if (!found) return false;
  out.append(text, copied);
  text = std::move(out);
  return true;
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
    suspect |= overlaps(key.span, line) || contains_key(line_text, key.value);
    suspect |= mask_key(message, key.value);
  }
  if (!suspect) return toml::to_core_error(std::move(failure));
  if (!keys) message = mask_quoted(message);
  return CoreError::toml_error(std::make_shared<const RedactedTomlFailure>(
      failure.line(), failure.column(), std::move(message)));
}

}  // namespace tarnwick::config
