// Records: C++ structs read from TOML tables by a declaration of their keys.
//
// A record lists its fields once, in declaration order, by specialising
// `Record`:
//
//   template <>
//   struct tarnwick::toml::Record<MemoryConfig> {
//     static constexpr std::string_view kName = "MemoryConfig";
//     static constexpr auto kFields = std::tuple{
//         toml::field("embedding_provider", &MemoryConfig::embedding_provider).defaulted(),
//         toml::field("top_k", &MemoryConfig::top_k).defaulted(),
//     };
//   };
//
// and an enumeration read from its names by specialising `Enum`:
//
//   template <>
//   struct tarnwick::toml::Enum<ThinkingMode> {
//     static constexpr std::array kValues = {std::pair{std::string_view("adaptive"),
//     ThinkingMode::Adaptive},
//                                            std::pair{std::string_view("off"),
//                                            ThinkingMode::Off}};
//   };
//
// The member types say how a value is read: std::string ("a string"),
// std::filesystem::path ("path string"), bool ("a boolean"), the integer types
// of 8 to 128 bits ("u32", "i64", ...), float and double ("f32", "f64"),
// std::optional<T>, std::vector<T> ("a sequence"), std::map and
// std::unordered_map from std::string ("a map"), records ("struct Name") and
// enumerations. The quoted texts are the expected part of the messages.
//
// A record reads from a table, standard or inline: each key is matched exactly
// against the fields; a key no field names is skipped and, when the caller
// asks for it, recorded in the ignored-keys list as its dotted path (an array
// element contributes its index). It also reads from an array holding the
// field values in declaration order (the positional form); values past the
// last field are skipped.
//
// A field's presence decides what happens when its key is absent:
//   Required  (the default for a non-optional member): the read fails with
//             "missing field `key`"; in the positional form with
//             "invalid length N, expected struct Name with M elements".
//   Optional  (the default for a std::optional member): the member stays
//             empty; in the positional form the array must still reach it.
//   Defaulted (`.defaulted()`): the member keeps the value it has in a
//             value-initialised record (`T{}`), in both forms.
//
// The first fault ends the read; nothing but the failure is returned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "toml/failure.hpp"
#include "toml/reader.hpp"
#include "toml/value.hpp"

namespace tarnwick::toml {

// Specialise with `kName` (the name in "struct {}" messages) and `kFields`.
template <typename T>
struct Record;

// Specialise with `kValues`: an array of (name, enumerator) pairs; the order
// is the order the "unknown variant" message lists the names in.
template <typename E>
struct Enum;

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <typename T, typename M>
struct Field {
  std::string_view key;
  M T::*member;
  Presence presence;
  // Replaces the integer type's own word in messages ("usize" for a u64).
  std::string_view integer_word = {};

  constexpr Field defaulted() const {
    Field copy = *this;
    copy.presence = Presence::Defaulted;
    return copy;
  }
  constexpr Field expecting(std::string_view word) const {
    Field copy = *this;
    copy.integer_word = word;
    return copy;
  }
};

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct is_text_map : std::false_type {};
template <typename V, typename C, typename A>
struct is_text_map<std::map<std::string, V, C, A>> : std::true_type {};
template <typename V, typename H, typename E, typename A>
struct is_text_map<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <typename T>
constexpr bool kIsInteger = (std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                             !std::is_same_v<T, char> && !std::is_same_v<T, char8_t> &&
                             !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
                             !std::is_same_v<T, wchar_t>) ||
                            std::is_same_v<T, Int128> || std::is_same_v<T, Uint128>;
}  // namespace detail

template <typename T>
concept RecordType = requires {
  Record<T>::kName;
  Record<T>::kFields;
};

template <typename E>
concept EnumType = std::is_enum_v<E> && requires {
  Enum<E>::kValues;
};

template <typename T, typename M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member, detail::is_optional<M>::value ? Presence::Optional : Presence::Required};
}

// The enumerator named exactly `name`, or nothing.
template <EnumType E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  for (const auto& [text, value] : Enum<E>::kValues) {
    if (text == name) return value;
  }
  return std::nullopt;
}

template <EnumType E>
constexpr std::string_view enum_name(E value) {
  for (const auto& [text, candidate] : Enum<E>::kValues) {
    if (candidate == value) return text;
  }
  return {};
}

// Dotted paths of the keys that no field asked for, in document order.
using IgnoredKeys = std::vector<std::string>;

namespace detail {

struct IntegerTarget {
  bool is_signed;
  int bits;
  std::string_view word;  // empty: "i{bits}" or "u{bits}"
};

// What the templates below need that does not depend on the record type:
// the key path, the ignored keys and the texts of every message.
class ReadContext {
 public:
  // `source` is the text spans refer to; without one, faults are unplaced.
  ReadContext(std::optional<std::string_view> source, IgnoredKeys* ignored)
      : source_(source), ignored_(ignored) {}

  void push(std::string_view key) { path_.emplace_back(key); }
  void push(std::size_t index) { path_.push_back(std::to_string(index)); }
  void pop() { path_.pop_back(); }
  // Records the current path as an ignored key.
  void ignore();

  bool fail(Span span, std::string message);
  bool fail_type(const Value& got, std::string_view expected);

  bool read_string(const Value& value, std::string& out, std::string_view expected);
  bool read_bool(const Value& value, bool& out);
  bool read_float(const Value& value, double& out, std::string_view expected);
  // The value, checked to lie within the target's range.
  bool read_integer(const Value& value, IntegerTarget target, Integer& out);
  // The index of the name the value gives.
  bool read_enum(const Value& value, std::span<const std::string_view> names, std::size_t& index);
  const Table* expect_table(const Value& value, std::string_view expected);
  const Array* expect_array(const Value& value, std::string_view expected);
  bool missing_field(const Value& table, std::string_view key);
  bool short_record(const Value& array, std::size_t position, std::string_view name,
                    std::size_t fields);

  TomlFailure take_failure() { return std::move(*failure_); }

 private:
  std::optional<std::string_view> source_;
  IgnoredKeys* ignored_;
  std::vector<std::string> path_;
  std::optional<TomlFailure> failure_;
};

template <typename T>
bool read_into(ReadContext& cx, const Value& value, T& out, std::string_view word);

template <typename Tuple, typename Fn>
constexpr void for_each_field(const Tuple& fields, Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fn(std::integral_constant<std::size_t, I>(), std::get<I>(fields)), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<Tuple>>());
}

template <typename T>
bool read_record(ReadContext& cx, const Value& value, T& out) {
  constexpr const auto& fields = Record<T>::kFields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  if (value.kind() == Value::Kind::Table) {
    const Table& table = *value.get_if<Table>();
    std::array<bool, count> seen{};
    for (const Table::Entry& entry : table.entries()) {
      cx.push(entry.key);
      bool matched = false;
      bool ok = true;
      for_each_field(fields, [&](auto index, const auto& f) {
        if (matched || f.key != entry.key) return;
        matched = true;
        seen[index] = true;
        ok = read_into(cx, entry.value, out.*(f.member), f.integer_word);
      });
      if (!matched) cx.ignore();
      cx.pop();
      if (!ok) return false;
    }
    bool ok = true;
    for_each_field(fields, [&](auto index, const auto& f) {
      if (ok && !seen[index] && f.presence == Presence::Required)
        ok = cx.missing_field(value, f.key);
    });
    return ok;
  }
  if (value.kind() == Value::Kind::Array) {
    const auto& items = value.get_if<Array>()->items;
    bool ok = true;
    for_each_field(fields, [&](auto index, const auto& f) {
      if (!ok) return;
      if (index < items.size()) {
        cx.push(index);
        ok = read_into(cx, items[index], out.*(f.member), f.integer_word);
        cx.pop();
      } else if (f.presence != Presence::Defaulted) {
        ok = cx.short_record(value, index, Record<T>::kName, count);
      }
    });
    return ok;
  }
  return cx.fail_type(value, std::string("struct ").append(Record<T>::kName));
}

template <typename T>
bool read_into(ReadContext& cx, const Value& value, T& out, std::string_view word) {
  if constexpr (std::is_same_v<T, std::string>) {
    return cx.read_string(value, out, "a string");
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    std::string text;
    if (!cx.read_string(value, text, "path string")) return false;
    out = std::filesystem::path(std::move(text));
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    return cx.read_bool(value, out);
  } else if constexpr (kIsInteger<T>) {
    constexpr bool is_signed = std::is_same_v<T, Int128> || std::is_signed_v<T>;
    Integer integer;
    if (!cx.read_integer(value, IntegerTarget{is_signed, static_cast<int>(sizeof(T) * 8), word},
                         integer)) {
      return false;
    }
    if constexpr (is_signed) {
      // Through magnitude - 1 so that the most negative value never overflows.
      out = integer.negative ? static_cast<T>(-static_cast<Int128>(integer.magnitude - 1) - 1)
                             : static_cast<T>(integer.magnitude);
    } else {
      out = static_cast<T>(integer.magnitude);
    }
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    double number = 0;
    if (!cx.read_float(value, number, sizeof(T) == 4 ? "f32" : "f64")) return false;
    out = static_cast<T>(number);
    return true;
  } else if constexpr (is_optional<T>::value) {
    out.emplace();
    return read_into(cx, value, *out, word);
  } else if constexpr (is_vector<T>::value) {
    const Array* array = cx.expect_array(value, "a sequence");
    if (array == nullptr) return false;
    T items;
    items.reserve(array->items.size());
    for (std::size_t i = 0; i < array->items.size(); ++i) {
      cx.push(i);
      bool ok = read_into(cx, array->items[i], items.emplace_back(), word);
      cx.pop();
      if (!ok) return false;
    }
    out = std::move(items);
    return true;
  } else if constexpr (is_text_map<T>::value) {
    const Table* table = cx.expect_table(value, "a map");
    if (table == nullptr) return false;
    T entries;
    for (const Table::Entry& entry : table->entries()) {
      cx.push(entry.key);
      typename T::mapped_type item{};
      bool ok = read_into(cx, entry.value, item, word);
      cx.pop();
      if (!ok) return false;
      entries.insert_or_assign(entry.key, std::move(item));
    }
    out = std::move(entries);
    return true;
  } else if constexpr (EnumType<T>) {
    static constexpr auto names = [] {
      std::array<std::string_view, Enum<T>::kValues.size()> list{};
      for (std::size_t i = 0; i < list.size(); ++i) list[i] = Enum<T>::kValues[i].first;
      return list;
    }();
    std::size_t index = 0;
    if (!cx.read_enum(value, names, index)) return false;
    out = Enum<T>::kValues[index].second;
    return true;
  } else if constexpr (RecordType<T>) {
    T record{};
    if (!read_record(cx, value, record)) return false;
    out = std::move(record);
    return true;
  } else {
    static_assert(sizeof(T) == 0, "no TOML reading is declared for this type");
  }
}

template <typename T>
std::expected<T, TomlFailure> read_root(ReadContext& cx, const Value& root) {
  T result{};
  if (!read_into(cx, root, result, {})) return std::unexpected(cx.take_failure());
  return result;
}

}  // namespace detail

// Reads a parsed document's root table as T (a record or a map). When
// `ignored` is given, the keys no field asked for are appended to it.
template <typename T>
std::expected<T, TomlFailure> read(const Document& document, IgnoredKeys* ignored = nullptr) {
  detail::ReadContext cx(std::string_view(document.source), ignored);
  return detail::read_root<T>(cx, document.root);
}

// Parses TOML text and reads its root table as T.
template <typename T>
std::expected<T, TomlFailure> read(std::string_view text, IgnoredKeys* ignored = nullptr) {
  auto document = parse(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return read<T>(*document, ignored);
}

// Reads a value built in code: it has no text, so a fault names the dotted
// key instead of a position.
template <typename T>
std::expected<T, TomlFailure> read_value(const Value& value, IgnoredKeys* ignored = nullptr) {
  detail::ReadContext cx(std::nullopt, ignored);
  return detail::read_root<T>(cx, value);
}

}  // namespace tarnwick::toml
