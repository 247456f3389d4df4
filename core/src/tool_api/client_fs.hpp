// ClientFs: a session's file access through the ACP client.
//
// The ACP agent server implements it for one connection and session; the
// file tools use it first and read or write the local disk only when the
// client did not declare the capability at "initialize". Declared here, in
// the library that uses it, so that the server may depend on the tools and
// not the other way round.
//
// Dropping (or cancelling) a pending operation abandons the request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "errors/core_error.hpp"

namespace tarnwick::tools {

enum class ClientWrite : std::uint8_t { unavailable, done };

class ClientFs {
 public:
  virtual ~ClientFs() = default;

  // "fs/read_text_file" with `path`, `line` and `limit` (absent values stay
  // absent). Completes with none when the client did not declare
  // `readTextFile` (nothing is sent), with the content, or with Other
  // "fs/read_text_file failed: {}".
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> read_text_file(
      std::string path, std::optional<std::uint32_t> line, std::optional<std::uint32_t> limit) = 0;

  // "fs/write_text_file" with `path` and `content`. Completes with
  // `unavailable` when the client did not declare `writeTextFile`, `done`
  // once the client answered, or Other "fs/write_text_file failed: {}".
  virtual boost::asio::awaitable<Result<ClientWrite>> write_text_file(std::string path,
                                                                      std::string content) = 0;
};

}  // namespace tarnwick::tools
