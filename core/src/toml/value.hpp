// The parsed form of a TOML document.
//
// Every value keeps the byte span of its text in the document, so that a fault
// found later, when a record is read from the tree, can still be reported with
// a line, a column and the offending text. Integers keep their exact value over
// the whole range the reader accepts (-2^127 to 2^128-1) as a sign and a 128-bit
// magnitude: only the record layer knows the width a key wants, and a u64 or
// u128 key must see values that no signed 64-bit integer holds.
//
// Values are plain data: they own their contents, copy deeply and may move
// between threads. Nothing here is synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tarnwick::toml {

class Value;

// A half-open byte range [begin, end) of the document text. A value built in
// code rather than parsed has no span (`known()` is false).
struct Span {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t begin = kNone;
  std::size_t end = kNone;
  bool known() const { return begin != kNone; }
};

// 128-bit integers, a compiler extension of both g++ and clang.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 Uint128;

struct Integer {
  bool negative = false;  // never true for a zero magnitude
  Uint128 magnitude = 0;

  static Integer of(Int128 value);
  // Whether the value lies in the signed or the unsigned 64-bit range.
  bool fits_64() const;
  bool fits_i128() const;
  std::string to_string() const;  // plain decimal, "-" for negatives
  friend bool operator==(const Integer&, const Integer&) = default;
};

struct Datetime {
  enum class Kind : std::uint8_t { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };
  Kind kind = Kind::LocalDate;
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  bool has_seconds = true;           // TOML 1.1 lets a time stop after the minutes
  std::uint32_t nanosecond = 0;      // fraction of a second, truncated to nanoseconds
  std::uint8_t fraction_digits = 0;  // digits written after the point (0 to 9 kept)
  int offset_minutes = 0;            // east of UTC; offset date-times only
  bool offset_is_z = false;

  bool has_date() const { return kind != Kind::LocalTime; }
  bool has_time() const { return kind != Kind::LocalDate; }
  // RFC 3339 text in the form written ("Z" or "+hh:mm", the fraction as given).
  std::string to_string() const;
  friend bool operator==(const Datetime&, const Datetime&) = default;
};

struct Array {
  std::vector<Value> items;
  // Built by [[header]] sections; only such an array may grow by another one.
  bool of_tables = false;
};

// A table keeps its keys in document order.
class Table {
 public:
  // How the table came to exist; the reader's redefinition rules depend on it.
  enum class Origin : std::uint8_t {
    Implicit,  // a parent named by a header, not yet defined itself
    Header,    // defined by [header] or as an element of [[header]]
    Dotted,    // defined by dotted keys
    Inline,    // an inline table: closed once written
  };

  struct Entry;

  // Entry is complete only below Value, so the members that need its size
  // are defined there.
  Table();
  explicit Table(Origin origin);
  Table(const Table&);
  Table(Table&&) noexcept;
  Table& operator=(const Table&);
  Table& operator=(Table&&) noexcept;
  ~Table();

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const;
  bool empty() const;
  // nullptr when the key is absent.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Appends a key that must not be present yet; returns its value.
  Value& insert(std::string key, Span key_span, Value value);

  Origin origin() const { return origin_; }
  void set_origin(Origin origin) { origin_ = origin; }

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>()(key);
    }
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
  Origin origin_ = Origin::Implicit;
};

class Value {
 public:
  enum class Kind : std::uint8_t { String, Integer, Float, Boolean, Datetime, Array, Table };
  using Data = std::variant<std::string, Integer, double, bool, Datetime, Array, Table>;

  Value() : data_(Table()) {}
  Value(Data data, Span span = {}) : data_(std::move(data)), span_(span) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  Span span() const { return span_; }
  void set_span(Span span) { span_ = span; }
  const Data& data() const { return data_; }
  Data& data() { return data_; }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&data_);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&data_);
  }

  // The kind's own name: "string", "integer", "float", "boolean", "datetime",
  // "array" or "table".
  static std::string_view kind_name(Kind kind);

 private:
  Data data_;
  Span span_;
};

struct Table::Entry {
  std::string key;
  Span key_span;
  Value value;
};

inline Table::Table() = default;
inline Table::Table(Origin origin) : origin_(origin) {}
inline Table::Table(const Table&) = default;
inline Table::Table(Table&&) noexcept = default;
inline Table& Table::operator=(const Table&) = default;
inline Table& Table::operator=(Table&&) noexcept = default;
inline Table::~Table() = default;
inline std::size_t Table::size() const { return entries_.size(); }
inline bool Table::empty() const { return entries_.empty(); }

// Keys joined by "." as they are, without quoting: "providers.my key.api_base".
std::string dotted(const std::vector<std::string>& keys);

// A parsed document: the root table and the text its spans refer to.
struct Document {
  Value root;  // always a table; its span is the empty range at offset 0
  std::string source;
};

}  // namespace tarnwick::toml
