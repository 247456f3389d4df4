// Small records in the shapes the agent core declares (a message with tagged
// content blocks, token usage, a session header, a lease, a stream event with
// a catch-all alternative), for the JSON library's tests and fuzzer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "text/utf8.hpp"

namespace tarnwick::json::testing {

// Gives the JSON tests plain value types and, beside them, constexpr json_schema overloads, picked
// by their tag_t argument, that tie JSON names to members. The schemas nest: Envelope holds Meta,
// which holds an Id and perhaps a Usage, while Message holds Blocks whose alternatives have
// schemas of their own. Values kept as JSON text go through a pair of parse and format functions
// instead of a field list. The defaulted comparisons let a test check a whole value at once after
// a round trip.
enum class Role { system, user, assistant, tool };

constexpr auto json_schema(tag_t<Role>) {
  return enumeration<Role>("Role", {{Role::system, "system"},
                                    {Role::user, "user"},
                                    {Role::assistant, "assistant"},
                                    {Role::tool, "tool"}});
}

// The variant lives in a member.
struct Block {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Thinking {
    std::string thinking;
    std::optional<std::string> signature;
    bool operator==(const Thinking&) const = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    // Held as a string, not as a parsed tree, so its quotes are escaped when written; Call::args
    // below holds a tree instead.
    std::string arguments;
    std::optional<std::string> signature;
    bool operator==(const ToolUse&) const = default;
  };
  struct ToolResult {
    std::string tool_call_id;
    std::string tool_name;
    std::string content;
    bool is_error = false;
    bool operator==(const ToolResult&) const = default;
  };
  // A default-constructed Block holds the first alternative, an empty Text, so the order of the
  // list matters.
  std::variant<Text, Thinking, ToolUse, ToolResult> value;
  bool operator==(const Block&) const = default;
};

constexpr auto json_schema(tag_t<Block::Text>) {
  return record<Block::Text>("Text", required("text", &Block::Text::text));
}
constexpr auto json_schema(tag_t<Block::Thinking>) {
  return record<Block::Thinking>("Thinking", required("thinking", &Block::Thinking::thinking),
                                 optional("signature", &Block::Thinking::signature));
}
constexpr auto json_schema(tag_t<Block::ToolUse>) {
  return record<Block::ToolUse>("ToolUse", required("id", &Block::ToolUse::id),
                                required("name", &Block::ToolUse::name),
                                required("arguments", &Block::ToolUse::arguments),
                                optional("signature", &Block::ToolUse::signature));
}
// A false is_error is left out when writing, so the key must also be allowed to be missing when
// reading. The writer test covers both: one tool_result carries true, the other has no such key.
constexpr auto json_schema(tag_t<Block::ToolResult>) {
  return record<Block::ToolResult>(
      "ToolResult", required("tool_call_id", &Block::ToolResult::tool_call_id),
      required("tool_name", &Block::ToolResult::tool_name),
      required("content", &Block::ToolResult::content),
      defaulted("is_error", &Block::ToolResult::is_error).write_when([](bool is_error) {
        return is_error;
      }));
}
// The tag sits beside the fields of the alternative, as in {"type":"text","text":"hi"}; the member
// name value never appears in the JSON. There is no fallback here, unlike in Event, so a new
// alternative needs an entry in this list as well as in the variant.
constexpr auto json_schema(tag_t<Block>) {
  return tagged("Block", "type", &Block::value, alternative<Block::Text>("text"),
                alternative<Block::Thinking>("thinking"), alternative<Block::ToolUse>("tool_use"),
                alternative<Block::ToolResult>("tool_result"));
}

struct Message {
  Role role = Role::user;
  std::vector<Block> content;
  bool operator==(const Message&) const = default;
};

constexpr auto json_schema(tag_t<Message>) {
  return record<Message>("Message", required("role", &Message::role),
                         required("content", &Message::content));
}

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  bool operator==(const Usage&) const = default;
};

// The two cache counters may be missing from the input: the writer test reads a usage with only
// input_tokens and output_tokens. The members need the full unsigned 64-bit range, since that test
// also reads 18446744073709551615.
constexpr auto json_schema(tag_t<Usage>) {
  return record<Usage>("Usage", required("input_tokens", &Usage::input_tokens),
                       required("output_tokens", &Usage::output_tokens),
                       defaulted("cache_creation_tokens", &Usage::cache_creation_tokens),
                       defaulted("cache_read_tokens", &Usage::cache_read_tokens));
}

// A value kept as text with a format of its own: eight lower-case hexadecimal
// digits, read in either case.
struct Id {
  std::uint32_t value = 0;
  bool operator==(const Id&) const = default;
};

// Checking the length first means the loop sees exactly eight digits of four bits, which fill the
// 32-bit value and cannot overflow it. Failures come back as text, and the partly built id is
// dropped. "0000abcd" gives 43981.
inline std::expected<Id, std::string> parse_id(std::string_view text) {
  if (text.size() != 8)
    return std::unexpected("UUID parsing failed: invalid length " + std::to_string(text.size()));
  Id id;
  for (const char c : text) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::unexpected(std::string("UUID parsing failed: invalid character"));
    // The most significant digit comes first: after "ab" the value is 10 * 16 + 11 = 171. A
    // negative digit has already returned, so the cast never sees -1.
    id.value = id.value * 16 + static_cast<std::uint32_t>(digit);
  }
  return id;
}

inline std::string format_id(const Id& id) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string text(8, '0');
  // An id of 0x80000000 or more is negative as an int, so the shift goes through unsigned to bring
  // in zeros at the top.
  for (int i = 7, v = static_cast<int>(id.value); i >= 0;
       --i, v = static_cast<int>(static_cast<unsigned>(v) >> 4)) {
    // Digits are filled from the right: 43981 & 15 is 13, a 'd' at index 7, then 2748 gives 'c' at
    // index 6. Positions past the highest digit get '0', which keeps the length at eight.
    text[static_cast<std::size_t>(i)] = kHex[v & 0xF];
  }
  return text;
}

// Case does not survive a round trip: "0000ABCD" is written back as "0000abcd", though both read
// as equal Ids.
constexpr auto json_schema(tag_t<Id>) {
  return text_codec<Id>("a formatted UUID string", parse_id, format_id);
}

// A form for a type that cannot carry a declaration (it lives in std).
inline constexpr auto kPathForm = text_codec<std::filesystem::path>(
    "path string",
    [](std::string_view text) -> std::expected<std::filesystem::path, std::string> {
      return std::filesystem::path(text);
    },
    [](const std::filesystem::path& path) -> std::expected<std::string, std::string> {
      // A POSIX path may hold any bytes but a JSON string may not. The writer would replace the
      // bad bytes with U+FFFD and so name a different file, hence an error instead.
      if (!text::is_valid_utf8(path.native())) {
        return std::unexpected(std::string("path contains invalid UTF-8 characters"));
      }
      return path.native();
    });

struct Meta {
  Id id;
  std::string created_at;
  std::optional<std::string> model;
  std::optional<std::string> title;
  std::vector<std::string> skills;
  std::optional<std::filesystem::path> cwd;
  std::optional<Usage> context_usage;
  bool operator==(const Meta&) const = default;
};

// Only id and created_at must be present. cwd is given its form by hand because
// std::filesystem::path has no json_schema to be found by tag.
constexpr auto json_schema(tag_t<Meta>) {
  return record<Meta>("Meta", required("id", &Meta::id), required("created_at", &Meta::created_at),
                      optional("model", &Meta::model), optional("title", &Meta::title),
                      defaulted("skills", &Meta::skills),
                      optional("cwd", &Meta::cwd).with(kPathForm),
                      optional("context_usage", &Meta::context_usage));
}

struct Envelope {
  Meta meta;
  bool operator==(const Envelope&) const = default;
};

constexpr auto json_schema(tag_t<Envelope>) {
  return record<Envelope>("Envelope", required("meta", &Envelope::meta));
}

struct Lease {
  std::uint32_t pid = 0;
  std::string hostname;
  bool operator==(const Lease&) const = default;
};

constexpr auto json_schema(tag_t<Lease>) {
  return record<Lease>("Lease", required("pid", &Lease::pid),
                       required("hostname", &Lease::hostname));
}

// A stream event: the type derives from std::variant, and tags that no
// alternative names read as `Other`.
struct TextDelta {
  std::uint64_t index = 0;
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
struct Call {
  std::string name;
  // Takes any JSON value, and ordered_json keeps object keys in the order they were read.
  nlohmann::ordered_json args;
  bool operator==(const Call&) const = default;
};
// Keeps neither the tag nor the fields of the event it stands for, so any two Others compare
// equal.
struct Other {
  bool operator==(const Other&) const = default;
};

constexpr auto json_schema(tag_t<TextDelta>) {
  return record<TextDelta>("TextDelta", required("index", &TextDelta::index),
                           required("text", &TextDelta::text));
}
constexpr auto json_schema(tag_t<Call>) {
  return record<Call>("Call", required("name", &Call::name), required("args", &Call::args));
}
constexpr auto json_schema(tag_t<Other>) { return record<Other>("Other"); }

// The inherited constructors let an Event be made straight from one of its alternatives.
struct Event : std::variant<TextDelta, Call, Other> {
  using variant::variant;
};

// No member pointer is passed, unlike for Block, because the Event is itself the variant.
// {"type":"x"} reads as Other rather than failing.
constexpr auto json_schema(tag_t<Event>) {
  return tagged<Event>("Event", "type", alternative<TextDelta>("text_delta"),
                       alternative<Call>("call"), fallback<Other>("other"));
}

// A one-value enumeration, for the single-choice form of the unknown-variant message.
enum class Kind { only };
constexpr auto json_schema(tag_t<Kind>) {
  return enumeration<Kind>("Kind", {{Kind::only, "only"}});
}

}  // namespace tarnwick::json::testing
