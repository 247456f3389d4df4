// Records and files shared by the session tests: the messages and headers that
// the golden files in tests/session/golden hold, and small file helpers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "session/records.hpp"

namespace tarnwick::test {

// The four messages of golden/messages.jsonl, every block variant among them.
std::vector<Message> golden_messages();
// The headers of golden/header_full.json and golden/header_minimal.json.
ConversationMeta full_meta();
ConversationMeta minimal_meta();

// A header with only the required fields, created and updated at `stamp`.
ConversationMeta meta_at(const Uuid& id, std::string_view stamp);
Message user_text(std::string text);
Message assistant_text(std::string text);
UtcDateTime at(std::string_view rfc3339);

std::string golden(std::string_view name);
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The names in a directory, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace tarnwick::test
