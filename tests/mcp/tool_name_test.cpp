/*
 * Checks how mcp_tool_name joins a server name and a tool name into one name of at most 64
 * characters. A table covers the replaced characters, and a second test works at the length limit.
 * That test computes the expected suffix with its own hash function, so an error in the tested
 * code cannot hide in the expected value.
 */
#include "mcp/tool_name.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarnwick::mcp {
namespace {

// The 64-bit FNV-1a hash, computed the long way, as the reference.
std::uint64_t fnv1a64(const std::string& bytes) {
  std::uint64_t state = 0xcbf29ce484222325ull;
  // The unsigned type matters: a signed byte from 0x80 up would extend its sign over the upper
  // bits. The product wraps at 64 bits, as the hash requires.
  for (unsigned char byte : bytes) state = (state ^ byte) * 0x100000001b3ull;
  return state;
}

TEST(McpToolNameTest, JoinsAndReplacesCharacters) {
  struct Case {
    const char* server;
    const char* tool;
    const char* name;
  } cases[] = {
      {"my server", "read.file", "my_server__read_file"},
      {"files", "list-dir", "files__list-dir"},
      {"7z", "pack", "_7z__pack"},
      {"my-srv", "x-y", "my_srv__x-y"},
      {"x_y", "t", "x_y__t"},
      {"caf\xc3\xa9", "\xe2\x82\xac-1", "caf____-1"},  // one "_" per character, not per byte
      {"", "", "__"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp_tool_name(c.server, c.tool), c.name) << c.server << " / " << c.tool;
  }
}

TEST(McpToolNameTest, LongNamesEndInAHashOfTheUnconvertedNames) {
  const std::string server(40, 's');
  const std::string tool = std::string(22, 't');  // 40 + 2 + 22 = 64: kept
  EXPECT_EQ(mcp_tool_name(server, tool), server + "__" + tool);

  const std::string long_tool = std::string(22, 't') + ".x";  // 66 characters
  const std::string name = mcp_tool_name(server, long_tool);
  ASSERT_EQ(name.size(), 64u);
  const auto hash = static_cast<std::uint32_t>(fnv1a64(server + "__" + long_tool));
  // 55 characters, one "_" and 8 hex digits make 64.
  EXPECT_EQ(name, (server + "__" + tool).substr(0, 55) + fmt::format("_{:08x}", hash));
  EXPECT_EQ(mcp_tool_name(server, long_tool), name);  // stable

  // Names that agree in their first 55 characters still differ.
  EXPECT_NE(mcp_tool_name(server, std::string(30, 't') + "a"),
            mcp_tool_name(server, std::string(30, 't') + "b"));
}

}  // namespace
}  // namespace tarnwick::mcp
