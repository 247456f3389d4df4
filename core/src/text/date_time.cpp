/*
 * Converts between RFC 3339 text, Unix seconds with nanoseconds, and calendar fields. Parsing
 * moves one position through the date and time, the fraction and the zone, then checks the fields,
 * subtracts the offset and leaves the final range check to from_unix. Writing takes its fields
 * from civil(), which turns the raised nanoseconds of a leap second back into second 60.
 */
#include "text/date_time.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace tarnwick {
namespace {

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;
constexpr std::size_t kMaxFractionDigits = 9;  // nanoseconds

constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kPremature = "premature end of input";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTrailing = "trailing input";

std::unexpected<std::string> failure(std::string_view reason) {
  return std::unexpected(std::string(reason));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `pattern` at `pos`: '#' is a decimal digit, each run of them one
// number stored in `numbers`; '_' is the date-time separator "T", "t" or " ";
// any other character stands for itself.
template <std::size_t N>
std::expected<void, std::string_view> read_pattern(std::string_view text, std::size_t& pos,
                                                   std::string_view pattern,
                                                   std::array<unsigned, N>& numbers) {
  std::size_t field = 0;
  bool in_number = false;
  for (const char expected : pattern) {
    if (pos == text.size()) return std::unexpected(kPremature);
    const char c = text[pos++];
    if (expected == '#') {
      if (!is_digit(c)) return std::unexpected(kInvalid);
      // The first digit of a run opens the next number and later digits extend it, so "07" becomes
      // 0, then 7. `numbers` needs one element for each run of '#' in the pattern.
      if (!in_number) numbers[field++] = 0;
      numbers[field - 1] = numbers[field - 1] * 10 + static_cast<unsigned>(c - '0');
      in_number = true;
      continue;
    }
    in_number = false;
    const bool ok = expected == '_' ? (c == 'T' || c == 't' || c == ' ') : c == expected;
    if (!ok) return std::unexpected(kInvalid);
  }
  return {};
}

}  // namespace

std::optional<UtcDateTime> UtcDateTime::from_unix(std::int64_t seconds, std::uint32_t nanos) {
  if (seconds < kMinUnixSeconds || seconds > kMaxUnixSeconds) return std::nullopt;
  if (nanos >= 2 * kNanosPerSecond) return std::nullopt;
  // Offsets are whole minutes, so a leap second is the 59th second in UTC too.
  const std::int64_t second_of_minute = ((seconds % 60) + 60) % 60;
  if (nanos >= kNanosPerSecond && second_of_minute != 59) return std::nullopt;
  return UtcDateTime(seconds, nanos);
}

std::expected<UtcDateTime, std::string> UtcDateTime::parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  std::array<unsigned, 6> fields{};  // year, month, day, hour, minute, second
  if (auto read = read_pattern(text, pos, "####-##-##_##:##:##", fields); !read) {
    return failure(read.error());
  }

  std::uint32_t fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t first = ++pos;
    while (pos < text.size() && is_digit(text[pos])) {
      // Digits after the ninth are consumed but not stored, which also keeps the fraction below
      // one second and within 32 bits.
      if (pos - first < kMaxFractionDigits)
        fraction = fraction * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++pos;
    }
    // A "." needs at least one digit: at the end of the text the input is premature, before
    // another character it is invalid.
    if (pos == first) return failure(pos == text.size() ? kPremature : kInvalid);
    // Scales a short fraction to nanoseconds: ".25" is read as 25 and multiplied by ten seven
    // times, giving 250'000'000.
    for (std::size_t n = pos - first; n < kMaxFractionDigits; ++n) fraction *= 10;
  }

  if (pos == text.size()) return failure(kPremature);
  std::int64_t offset_seconds = 0;
  const char zone = text[pos++];
  if (zone == '+' || zone == '-') {
    std::array<unsigned, 2> offset{};  // hours, minutes
    if (auto read = read_pattern(text, pos, "##:##", offset); !read) return failure(read.error());
    if (offset[0] > 23 || offset[1] > 59) return failure(kOutOfRange);
    offset_seconds =
        (zone == '-' ? -1 : 1) * static_cast<std::int64_t>(offset[0] * 3600 + offset[1] * 60);
  } else if (zone != 'Z' && zone != 'z') {
    return failure(kInvalid);
  }
  // Checked before the date and time ranges, so text with both faults reports the trailing input.
  if (pos != text.size()) return failure(kTrailing);

  const auto [year, month, day, hour, minute, second] = fields;
  namespace chr = std::chrono;
  const chr::year_month_day date{chr::year(static_cast<int>(year)), chr::month(month),
                                 chr::day(day)};
  // `ok()` also refuses days that the month lacks, such as 30 February. Second 60 passes here and
  // is stored as 59 with raised nanoseconds below.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return failure(kOutOfRange);
  const std::int64_t local = chr::sys_days(date).time_since_epoch().count() * kSecondsPerDay +
                             hour * 3600 + minute * 60 + (second == 60 ? 59 : second);
  const auto value =
      from_unix(local - offset_seconds, fraction + (second == 60 ? kNanosPerSecond : 0));
  if (!value) return failure(kOutOfRange);
  return *value;
}

CivilTime UtcDateTime::civil() const {
  namespace chr = std::chrono;
  // Rounds down, where plain division would round toward zero and put times before 1970 on the
  // wrong day. For -1 this gives day -1, and the second of the day below is 86'399, or 23:59:59.
  const std::int64_t days =
      (seconds_ >= 0 ? seconds_ : seconds_ - (kSecondsPerDay - 1)) / kSecondsPerDay;
  const auto of_day = static_cast<unsigned>(seconds_ - days * kSecondsPerDay);
  const chr::year_month_day date{chr::sys_days(chr::days(days))};
  return CivilTime{
      .year = static_cast<int>(date.year()),
      .month = static_cast<unsigned>(date.month()),
      .day = static_cast<unsigned>(date.day()),
      .hour = of_day / 3600,
      .minute = of_day / 60 % 60,
      .second = of_day % 60 + (nanos_ >= kNanosPerSecond ? 1 : 0),
      .nanosecond = nanos_ % kNanosPerSecond,
  };
}

std::string UtcDateTime::to_rfc3339(UtcSuffix suffix) const {
  const CivilTime t = civil();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day,
                                t.hour, t.minute, t.second);
  // 250'000'000 is written as ".250" and 1'500 as ".000001500". civil() has already taken the leap
  // second's extra 1'000'000'000 off, so nine digits suffice.
  if (t.nanosecond != 0) {
    // The fewest of 3, 6 or 9 digits that hold every non-zero digit.
    if (t.nanosecond % 1'000'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:03}", t.nanosecond / 1'000'000);
    } else if (t.nanosecond % 1'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:06}", t.nanosecond / 1'000);
    } else {
      fmt::format_to(std::back_inserter(out), ".{:09}", t.nanosecond);
    }
  }
  out.append(suffix == UtcSuffix::Z ? "Z" : "+00:00");
  return out;
}

UtcDateTime now_utc() {
  namespace chr = std::chrono;
  const auto since_epoch = chr::system_clock::now().time_since_epoch();
  // Floor rather than truncation keeps the remainder from being negative for a clock set before
  // 1970; the cast to unsigned below relies on that.
  const auto seconds = chr::floor<chr::seconds>(since_epoch);
  const auto nanos = chr::duration_cast<chr::nanoseconds>(since_epoch - seconds);
  // The system clock stays within the four-digit years.
  return *UtcDateTime::from_unix(seconds.count(), static_cast<std::uint32_t>(nanos.count()));
}

}  // namespace tarnwick
