/*
 * Checks the Base64 encoder and decoder against fixed pairs, against each other over all byte
 * values, and against malformed text whose exact error message is part of the contract.
 */
#include "text/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::text {
namespace {

// The pairs cover each padding length. "f" is 01100110, split into 011001 (25, Z) and 10 filled up
// to 100000 (32, g), then two padding signs.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
}

// Dropping 0 to 3 leading bytes gives lengths 256 to 253, which covers every remainder modulo 3
// and so every padding form.
TEST(Base64, EveryByteValueRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= 3; ++n) {
    const std::string slice = bytes.substr(n);
    EXPECT_EQ(base64_decode(base64_encode(slice)), slice);
  }
}

// Positions in the messages count from 1. In "Zh==" the h is 33, or 100001; its low four bits
// belong to no byte and must be zero, so accepting it would give one value two spellings.
TEST(Base64, DecodingIsStrict) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zg=", "invalid length: expected a multiple of 4, found 3"},
      {"Zm9vY", "invalid length: expected a multiple of 4, found 5"},
      {"Zm9v!A==", "invalid character: `!` at 5"},
      {"Zm9\n", "invalid character: byte 0x0a at 4"},
      {"Zm-_", "invalid character: `-` at 3"},  // the URL-safe alphabet is not this one
      {"====", "invalid character: `=` at 1"},
      {"Zg==Zg==", "invalid character: `=` at 3"},
      {"Zm=v", "invalid character: `=` at 3"},
      {"Zh==", "invalid last symbol: `h` at 2 leaves non-zero bits"},
      {"Zm9=", "invalid last symbol: `9` at 3 leaves non-zero bits"},
  };
  for (const auto& [text, reason] : cases) {
    const auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), reason) << text;
  }
}

}  // namespace
}  // namespace tarnwick::text
