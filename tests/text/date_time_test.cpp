/*
 * Pins down how UtcDateTime reads, stores and writes times. Parsing turns any offset into UTC, and
 * the stored pair is Unix seconds plus nanoseconds, where a nanosecond part of a full second or
 * more stands for a leap second. The tests cover parsing, rejection, formatting with a round trip,
 * leap-second order, range limits and the current time.
 */
#include "text/date_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

// Added to the nanosecond part, this marks a leap second.
constexpr std::uint32_t kSecond = UtcDateTime::kNanosPerSecond;

// For values that from_unix accepts; value() is taken without a check.
UtcDateTime at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return UtcDateTime::from_unix(seconds, nanos).value();
}

// Subtracting the offset can change the date: 05:00 at +05:30 on 1 March 2024 is 23:30 on 29
// February. Fractions come out in groups of three digits, so ".1000" becomes ".100", and one that
// is cut to zero disappears.
TEST(UtcDateTime, ReadsAnyOffsetAndConvertsToUtc) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-06-01T12:00:00+02:00", "2024-06-01T10:00:00Z"},
      {"2024-06-01t12:00:00z", "2024-06-01T12:00:00Z"},
      {"2024-06-01 12:00:00-00:00", "2024-06-01T12:00:00Z"},
      {"2024-06-01T00:30:00+01:00", "2024-05-31T23:30:00Z"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
      {"2024-03-01T05:00:00+05:30", "2024-02-29T23:30:00Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"2024-01-01T00:00:00.5Z", "2024-01-01T00:00:00.500Z"},
      {"2024-01-01T00:00:00.1000Z", "2024-01-01T00:00:00.100Z"},
      {"2024-01-01T00:00:00.000001Z", "2024-01-01T00:00:00.000001Z"},
      {"2024-01-01T00:00:00.123456789987Z", "2024-01-01T00:00:00.123456789Z"},  // cut, not rounded
      {"2024-01-01T00:00:00.0000000009Z", "2024-01-01T00:00:00Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
      {"2016-12-31T23:59:60.25Z", "2016-12-31T23:59:60.250Z"},
      {"2017-01-01T00:59:60+01:00", "2016-12-31T23:59:60Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& [text, utc] : cases) {
    const auto value = UtcDateTime::parse_rfc3339(text);
    // Stops the test here, since the next line reads the value.
    ASSERT_TRUE(value.has_value()) << text << ": " << value.error();
    EXPECT_EQ(value->to_rfc3339(), utc) << text;
  }
}

// The reasons separate text that ends too soon from a wrong character and from a field or result
// out of range: "+02" lacks its minutes, while "+0200" has a digit where the colon belongs. The
// range check also applies after conversion, so the last second of 9999 at -00:01 fails because it
// falls in year 10000 in UTC.
TEST(UtcDateTime, RejectsMalformedTextWithAShortReason) {
  const std::string invalid = "input contains invalid characters";
  const std::string premature = "premature end of input";
  const std::string range = "input is out of range";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", premature},
      {"2024-06-01", premature},
      {"2024-06-01T12:00", premature},
      {"2024-06-01T12:00:00", premature},
      {"2024-06-01T12:00:00.", premature},
      {"2024-06-01T12:00:00+02", premature},
      {"2024/06/01T12:00:00Z", invalid},
      {"2024-6-01T12:00:00Z", invalid},
      {"2024-06-01X12:00:00Z", invalid},
      {"2024-06-01T12:00:00.Z", invalid},
      {"2024-06-01T12:00:00+0200", invalid},
      {"2024-06-01T12:00:00 Z", invalid},
      {"2024-06-01T12:00:00UTC", invalid},
      {"\uFF12024-06-01T12:00:00Z", invalid},
      {"2024-13-01T00:00:00Z", range},
      {"2024-00-01T00:00:00Z", range},
      {"2023-02-29T00:00:00Z", range},
      {"2024-04-31T00:00:00Z", range},
      {"2024-06-01T24:00:00Z", range},
      {"2024-06-01T12:60:00Z", range},
      {"2024-06-01T12:00:61Z", range},
      {"2024-06-01T12:00:00+24:00", range},
      {"2024-06-01T12:00:00+01:60", range},
      {"0000-01-01T00:00:00+00:01", range},  // year -1 in UTC
      {"9999-12-31T23:59:59-00:01", range},
      {"2024-06-01T12:00:00Zx", "trailing input"},
      {"2024-06-01T12:00:00+02:00 ", "trailing input"},
  };
  for (const auto& [text, reason] : cases) {
    const auto value = UtcDateTime::parse_rfc3339(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_EQ(value.error(), reason) << text;
  }
}

// 5'000'000 ns is 5 ms and fits three digits, ".005"; 1'500'000 ns is 1.5 ms and needs six,
// ".001500".
TEST(UtcDateTime, WritesTheShortestOfThreeSixOrNineFractionDigits) {
  const std::int64_t noon = 1'717'243'200;  // 2024-06-01T12:00:00Z
  const std::vector<std::tuple<UtcDateTime, UtcSuffix, std::string>> cases = {
      {UtcDateTime(), UtcSuffix::Z, "1970-01-01T00:00:00Z"},
      {at(-1), UtcSuffix::Z, "1969-12-31T23:59:59Z"},
      {at(noon, 5'000'000), UtcSuffix::Z, "2024-06-01T12:00:00.005Z"},
      {at(noon, 1'500'000), UtcSuffix::Z, "2024-06-01T12:00:00.001500Z"},
      {at(noon, 1), UtcSuffix::Z, "2024-06-01T12:00:00.000000001Z"},
      {at(noon, 999'999'999), UtcSuffix::Z, "2024-06-01T12:00:00.999999999Z"},
      {at(noon - 1, kSecond), UtcSuffix::Z, "2024-06-01T11:59:60Z"},
      {at(1'735'787'045), UtcSuffix::PlusZero, "2025-01-02T03:04:05+00:00"},
      {at(1'735'787'045, 500'000'000), UtcSuffix::PlusZero, "2025-01-02T03:04:05.500+00:00"},
      {at(1'772'356'500, 125'000), UtcSuffix::PlusZero, "2026-03-01T09:15:00.000125+00:00"},
  };
  for (const auto& [value, suffix, text] : cases) {
    EXPECT_EQ(value.to_rfc3339(suffix), text);
    // Reading the text back must give the same value, for both suffixes and for 11:59:60 too, so
    // the parser accepts a leap second that is not at the end of a day.
    EXPECT_EQ(UtcDateTime::parse_rfc3339(text), value) << text;
  }
}

// A leap second shares the Unix second of the :59 before it and carries the extra second in its
// nanoseconds. Comparing seconds first and nanoseconds second then puts it after 23:59:59.999 and
// before midnight.
TEST(UtcDateTime, KeepsALeapSecondBetweenItsNeighbours) {
  const auto leap = UtcDateTime::parse_rfc3339("2016-12-31T23:59:60.5Z").value();
  EXPECT_EQ(leap.civil(), (CivilTime{2016, 12, 31, 23, 59, 60, 500'000'000}));
  // One less than 1'483'228'800, which is 2017-01-01T00:00:00Z.
  EXPECT_EQ(leap.unix_seconds(), 1'483'228'799);
  EXPECT_EQ(leap.subsec_nanos(), kSecond + 500'000'000);
  EXPECT_LT(UtcDateTime::parse_rfc3339("2016-12-31T23:59:59.999Z").value(), leap);
  EXPECT_LT(leap, UtcDateTime::parse_rfc3339("2017-01-01T00:00:00Z").value());
}

TEST(UtcDateTime, FromUnixRefusesValuesOutsideTheFourDigitYears) {
  EXPECT_TRUE(UtcDateTime::from_unix(UtcDateTime::kMinUnixSeconds, 0));
  // The last second of year 9999 is a :59, so it may carry a leap second up to its final
  // nanosecond.
  EXPECT_TRUE(UtcDateTime::from_unix(UtcDateTime::kMaxUnixSeconds, 2 * kSecond - 1));
  EXPECT_FALSE(UtcDateTime::from_unix(UtcDateTime::kMinUnixSeconds - 1, 0));
  EXPECT_FALSE(UtcDateTime::from_unix(UtcDateTime::kMaxUnixSeconds + 1, 0));
  EXPECT_FALSE(UtcDateTime::from_unix(0, kSecond));  // a leap second only follows :59
  // Second 59 allows a leap second, but two full seconds of nanoseconds are past its end.
  EXPECT_FALSE(UtcDateTime::from_unix(59, 2 * kSecond));
  EXPECT_EQ(at(UtcDateTime::kMinUnixSeconds).civil(), (CivilTime{0, 1, 1, 0, 0, 0, 0}));
}

// Takes the system clock before and after now_utc, which must fall between the two readings;
// equality is allowed because the clock may not tick between calls. A result rounded down to
// milliseconds could fall below `before`.
TEST(UtcDateTime, NowIsTheSystemClock) {
  namespace chr = std::chrono;
  const auto before =
      chr::duration_cast<chr::nanoseconds>(chr::system_clock::now().time_since_epoch());
  const UtcDateTime now = now_utc();
  const auto after =
      chr::duration_cast<chr::nanoseconds>(chr::system_clock::now().time_since_epoch());
  // Adding the two parts gives whole nanoseconds since the epoch, the unit of both readings, so
  // nothing is lost in the comparison.
  const auto nanos = chr::seconds(now.unix_seconds()) + chr::nanoseconds(now.subsec_nanos());
  EXPECT_LE(before, nanos);
  EXPECT_LE(nanos, after);
}

}  // namespace
}  // namespace tarnwick
