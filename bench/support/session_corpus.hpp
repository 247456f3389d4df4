// Sessions that look like real ones, for the benchmarks of the store and of
// what reads it.
#pragma once

#include <random>
#include <string>

#include "session/records.hpp"
#include "text/base64.hpp"
#include "text/uuid.hpp"

namespace tarnwick::bench {

// The header of the i-th of `count` sessions; their `updated_at` stamps are a
// shuffle of `count` seconds, so the listing has sorting to do.
inline ConversationMeta sample_header(const Uuid& id, int i, int count) {
  ConversationMeta meta;
  meta.id = id;
  meta.created_at = *UtcDateTime::from_unix(1'700'000'000 + i, 123'456'789);
  meta.updated_at = *UtcDateTime::from_unix(1'700'000'000 + i * 7 % count, 5'000'000);
  meta.model = "claude-sonnet-4";
  meta.provider = "anthropic";
  meta.title =
      "Refactor the session listing so that it stays fast with many sessions " + std::to_string(i);
  meta.skills = {"cpp", "review"};
  meta.cwd = "/Users/someone/projects/tarnwick";
  meta.context_usage = Usage{182'345, 2'048, 1'024, 150'000};
  return meta;
}

// A turn-like mix: user text, assistant thinking, text and a tool call, tool
// output; every 100th user message carries a 300 KB image.
inline Message sample_message(int i, std::mt19937& random) {
  using B = ContentBlock;
  const std::string prose(180 + i % 200, 'a' + i % 26);
  switch (i % 4) {
    case 0: {
      Message user{Role::user, {B::Text{"Please look at this: " + prose}}};
      if (i % 100 == 0) {
        std::string pixels(225'000, '\0');
        for (char& c : pixels) c = static_cast<char>(random());
        user.content.push_back(B::Image{text::base64_encode(pixels), "image/png"});
      }
      return user;
    }
    case 1:
      return {Role::assistant,
              {B::Thinking{"Reasoning about it: " + prose, "c2lnbmF0dXJl"},
               B::Text{"Here is what I found. " + prose},
               B::ToolUse{"call_" + std::to_string(i), "read_file",
                          R"({"path":"src/main.cpp","limit":200})", std::nullopt}}};
    case 2:
      return {Role::tool,
              {B::ToolResult{"call_" + std::to_string(i - 1), "read_file",
                             std::string(2000, 'x') + "\n\"quoted\"\tand tabbed\n", false}}};
    default:
      return {Role::assistant, {B::Text{"Done: " + prose}}};
  }
}

}  // namespace tarnwick::bench
