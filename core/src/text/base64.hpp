// Base64 in the standard alphabet of RFC 4648 ("A-Z", "a-z", "0-9", "+", "/")
// with "=" padding and no line breaks (image data, signing keys).
//
// Decoding is strict: the length is a multiple of four, "=" appears only as
// the padding of the last group, and the bits that padding leaves over are
// zero, so every byte string has exactly one accepted text. A failure gives a
// one-line reason; positions count characters from 1.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tarnwick::text {

std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace tarnwick::text
