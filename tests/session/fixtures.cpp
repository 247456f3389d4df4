/*
 * Supplies session tests with fixed messages and metadata, and with small file helpers. Timestamps
 * go through at(), so a malformed one throws. golden() reads expected bytes from the source tree
 * through read_file, which throws when the file cannot be opened, so an absent golden cannot pass
 * as empty.
 */
#include "support/paths.hpp"
#include "session/fixtures.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarnwick::test {

std::vector<Message> golden_messages() {
  using B = ContentBlock;
  // Mixes escapes, control characters and multibyte text with signatures both present and absent.
  // The tool message answers call_1 and call_2 by id and name, one as a success and one as an
  // error; the last message has no blocks at all.
  return {
      {Role::user,
       {B::Text{"Quote \" backslash \\ slash / \xC3\xA9 \xE4\xB8\xAD \b\f\n\r\t\x01\x1F"},
        B::Image{"iVBORw0KGgo=", "image/png"}}},
      {Role::assistant,
       {B::Thinking{"plan", "sig-1"}, B::Thinking{"unsigned", std::nullopt}, B::RedactedThinking{"opaque=="},
        B::Text{"Reading it."}, B::ToolUse{"call_1", "read_file", R"({"path":"a.txt"})", std::nullopt},
        B::ToolUse{"call_2", "list_dir", "{}", "sig-2"}}},
      {Role::tool,
       {B::ToolResult{"call_1", "read_file", "ok", false}, B::ToolResult{"call_2", "list_dir", "no such directory", true}}},
      {Role::system, {}},
  };
}

UtcDateTime at(std::string_view rfc3339) {
  auto time = UtcDateTime::parse_rfc3339(rfc3339);
  if (!time) throw std::invalid_argument(std::string(rfc3339));
  return *time;
}

ConversationMeta full_meta() {
  ConversationMeta meta;
  meta.id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  meta.created_at = at("2025-01-02T03:04:05Z");
  meta.updated_at = at("2025-01-02T03:04:05.123Z");
  meta.model = "claude-sonnet";
  meta.provider = "anthropic";
  meta.title = "Fix the \"build\"\n\tplease";
  meta.skills = {"rust", "docs"};
  meta.cwd = "/home/ana/projekt/\xC3\xBCn\xC3\xAF";
  // The last count is 2^64 - 1, the largest unsigned 64-bit value, next to a plain zero.
  meta.context_usage = Usage{1200, 34, 0, 18446744073709551615ULL};
  return meta;
}

ConversationMeta minimal_meta() {
  ConversationMeta meta;
  meta.id = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  // A leap day with a single nanosecond; the next stamp has 1.5 milliseconds. Fields not set here
  // keep their defaults.
  meta.created_at = at("2024-02-29T23:59:59.000000001Z");
  meta.updated_at = at("2024-03-01T00:00:00.0015Z");
  return meta;
}

ConversationMeta meta_at(const Uuid& id, std::string_view stamp) {
  ConversationMeta meta;
  meta.id = id;
  meta.created_at = at(stamp);
  meta.updated_at = at(stamp);
  return meta;
}

Message user_text(std::string text) { return {Role::user, {ContentBlock::Text{std::move(text)}}}; }
Message assistant_text(std::string text) { return {Role::assistant, {ContentBlock::Text{std::move(text)}}}; }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  // An empty file sets failbit on `bytes`, but str() still returns an empty string.
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string golden(std::string_view name) {
  return read_file(test::source_dir() / "tests/session/golden" / name);
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Directory iteration order is unspecified; sorting makes the list comparable.
  std::ranges::sort(names);
  return names;
}

}  // namespace tarnwick::test
