#include "jsonrpc/line_buffer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::jsonrpc {
namespace {

TEST(LineBufferTest, SameLinesHoweverTheStreamIsCut) {
  const std::string stream = "{\"a\":1}\n\r\n{\"b\":\"x\\ny\"}\r\n\nlast";
  for (std::size_t piece = 1; piece <= 7; ++piece) {
    SCOPED_TRACE(piece);
    LineBuffer lines(64);
    std::vector<std::string> seen;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      lines.append(std::string_view(stream).substr(at, piece));
      while (auto line = lines.next()) seen.push_back(*line);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"{\"a\":1}", "", "{\"b\":\"x\\ny\"}", ""}));
    EXPECT_EQ(lines.take_rest(), "last");
  }
}

TEST(LineBufferTest, AnUnterminatedRestBeyondTheLimitOverflows) {
  LineBuffer lines(8);
  lines.append("12345678");
  EXPECT_FALSE(lines.next().has_value());
  EXPECT_FALSE(lines.overflowed());
  lines.append("9");
  EXPECT_TRUE(lines.overflowed());
  lines.append("\n");
  EXPECT_EQ(lines.next(), "123456789");  // a line completed in time is still taken
  EXPECT_FALSE(lines.overflowed());
}

}  // namespace
}  // namespace tarnwick::jsonrpc
