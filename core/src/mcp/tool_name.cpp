#include "mcp/tool_name.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace tarnwick::mcp {
namespace {

constexpr std::size_t kMaxNameLength = 64;
constexpr std::size_t kSuffixLength = 1 + 8;  // "_" and eight hexadecimal digits

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Appends `part` with every character (not byte) outside the allowed set as "_".
void append_converted(std::string& out, std::string_view part, bool keep_dash) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    const auto c = static_cast<unsigned char>(part[i]);
    if (is_ascii_alnum(c) || (keep_dash && c == '-')) {
      out += static_cast<char>(c);
      continue;
    }
    out += '_';
    // Skip the continuation bytes of a multi-byte UTF-8 character.
    while (i + 1 < part.size() && (static_cast<unsigned char>(part[i + 1]) & 0xC0) == 0x80 &&
           c >= 0xC0) {
      ++i;
    }
  }
}

// The low 32 bits of the 64-bit FNV-1a hash: the arithmetic modulo 2^32 is
// the same, so a 32-bit state started at the offset basis's low half serves.
std::uint32_t fnv1a_low32(std::string_view bytes) {
  std::uint32_t state = 0x84222325u;
  for (unsigned char byte : bytes) state = (state ^ byte) * 0x1B3u;
  return state;
}

}  // namespace

std::string mcp_tool_name(std::string_view server, std::string_view tool) {
  std::string name;
  append_converted(name, server, false);
  name += "__";
  append_converted(name, tool, true);
  if (!name.empty() && name[0] >= '0' && name[0] <= '9') name.insert(0, 1, '_');
  if (name.size() <= kMaxNameLength) return name;
  std::string joined(server);
  joined += "__";
  joined += tool;
  name.resize(kMaxNameLength - kSuffixLength);
  name += fmt::format("_{:08x}", fnv1a_low32(joined));
  return name;
}

}  // namespace tarnwick::mcp
