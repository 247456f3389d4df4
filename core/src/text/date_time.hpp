// UtcDateTime: a point in time in UTC with nanosecond resolution, and its
// RFC 3339 text (the times of headers, leases and notes).
//
// Reading accepts "YYYY-MM-DD", "T", "t" or a blank, "HH:MM:SS", an optional
// "." with one or more digits (digits beyond nanoseconds are dropped, not
// rounded), then "Z", "z", "+HH:MM" or "-HH:MM"; the offset is applied, so the
// value is UTC. A failed read gives one of the reasons "input contains invalid
// characters", "premature end of input", "input is out of range" (a field or
// the UTC result beyond its range) or "trailing input".
//
// Writing gives "YYYY-MM-DDTHH:MM:SS", a fraction only when the nanoseconds
// are not zero (3 digits when they are whole milliseconds, 6 when whole
// microseconds, else 9), then "Z" or, where a format asks for it, "+00:00".
//
// A leap second ("23:59:60") is kept as second 59 with the nanoseconds raised
// by one second (1'000'000'000 and up): it sorts between :59 and the next
// minute and is written back as second 60. Values cover the four-digit years,
// 0000-01-01T00:00:00Z to 9999-12-31T23:59:60.999999999Z.
//
// A plain value; thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

enum class UtcSuffix : std::uint8_t { Z, PlusZero };

// The calendar fields of a UtcDateTime; `second` is 60 during a leap second.
struct CivilTime {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanosecond = 0;  // below 1'000'000'000

  bool operator==(const CivilTime&) const = default;
};

class UtcDateTime {
 public:
  static constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
  static constexpr std::int64_t kMinUnixSeconds = -62'167'219'200;  // 0000-01-01T00:00:00Z
  static constexpr std::int64_t kMaxUnixSeconds = 253'402'300'799;  // 9999-12-31T23:59:59Z

  // 1970-01-01T00:00:00Z.
  constexpr UtcDateTime() = default;

  // Seconds since 1970-01-01T00:00:00Z without leap seconds, and nanoseconds;
  // none outside the range above, or for nanoseconds of a leap second
  // (1e9 and up) on a second other than :59.
  static std::optional<UtcDateTime> from_unix(std::int64_t seconds, std::uint32_t nanos);
  static std::expected<UtcDateTime, std::string> parse_rfc3339(std::string_view text);

  std::string to_rfc3339(UtcSuffix suffix = UtcSuffix::Z) const;
  CivilTime civil() const;

  std::int64_t unix_seconds() const { return seconds_; }
  // Below 2'000'000'000; 1'000'000'000 and up only during a leap second.
  std::uint32_t subsec_nanos() const { return nanos_; }

  friend bool operator==(const UtcDateTime&, const UtcDateTime&) = default;
  friend auto operator<=>(const UtcDateTime&, const UtcDateTime&) = default;

 private:
  constexpr UtcDateTime(std::int64_t seconds, std::uint32_t nanos)
      : seconds_(seconds), nanos_(nanos) {}

  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

// The system's current time.
UtcDateTime now_utc();

}  // namespace tarnwick
