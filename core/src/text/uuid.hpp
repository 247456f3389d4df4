// Uuid: a 128-bit identifier (sessions, connections, temporary names).
//
// Text forms. `parse` accepts, with hexadecimal digits in either case:
//   hyphenated  67e55044-10b1-426f-9247-bb680e5fe0c8            (36 characters)
//   simple      67e5504410b1426f9247bb680e5fe0c8                (32)
//   braced      {67e55044-10b1-426f-9247-bb680e5fe0c8}          (38)
//   URN         urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8   (45)
// and writes the hyphenated form in lower case; `to_simple` gives the 32
// lower-case digits. A failed parse gives a one-line reason, for example
// "invalid group length in group 2: expected 4, found 3", which callers wrap
// in their own message. Character positions in reasons count from 1.
//
// A plain value; thread-safe.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tarnwick {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID, all zero.
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A random version-4 UUID from the operating system's random source.
  // Throws std::runtime_error with "could not retrieve random bytes for uuid:
  // {}" only if that source fails, which a working system never does; callers
  // with an error path of their own use `try_new_v4`.
  static Uuid new_v4();
  // As `new_v4`, the failure returned as that text instead.
  static std::expected<Uuid, std::string> try_new_v4();

  static std::expected<Uuid, std::string> parse(std::string_view text);

  // 36 lower-case characters, 8-4-4-4-12.
  std::string to_string() const;
  // 32 lower-case hexadecimal digits.
  std::string to_simple() const;

  const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace tarnwick

template <>
struct std::hash<tarnwick::Uuid> {
  std::size_t operator()(const tarnwick::Uuid& id) const noexcept;
};
