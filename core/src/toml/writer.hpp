// The TOML writer: a declared record (see record.hpp) to TOML text.
//
// Layout, fixed so that a rewritten file is predictable and stable:
// - Within a table, first every field or entry whose value is not a table, in
//   declaration order (map entries in the map's order), one "key = value"
//   line each; an empty optional is left out. Then each table-valued one
//   (record, map, or a present optional of those) as a table of its own,
//   headed by its full dotted path, its own sub-tables directly after it.
// - The root has no header. A table is written when it holds a key or has no
//   sub-table; so an empty map gives a bare header, while a map of records
//   gives only its entries' headers.
// - One blank line between tables; every line ends with a line feed.
// - A key is bare when it is made only of ASCII letters, digits, "-" and "_",
//   and quoted otherwise. A string is written as a literal string when it
//   holds a quote or a backslash and nothing a literal string cannot hold,
//   otherwise as a basic string with escapes. Integers in decimal, booleans
//   as true and false, floats in their shortest exact form, enumerations by
//   their names.
// - Arrays: "[]" when empty, "[x]" with one element, and otherwise one element
//   per line indented by four spaces, each followed by a comma.
//
// Fails (nothing is produced) with "path contains invalid UTF-8 characters"
// for a path, and "an error occurred when writing a value" for a string or
// key, that is not valid UTF-8.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "toml/failure.hpp"
#include "toml/record.hpp"

namespace tarnwick::toml {

namespace detail {

class Emitter {
 public:
  // Starts a table in output order; returns its handle.
  std::size_t open_table(const std::vector<std::string>& path);
  void key_line(std::size_t table, std::string_view key, std::string_view value_text);
  void mark_has_subtables(std::size_t table) { tables_[table].has_subtables = true; }
  std::string finish() const;

  bool string_text(std::string_view text, std::string& out);
  bool path_text(const std::filesystem::path& path, std::string& out);
  static std::string integer_text(const Integer& integer);
  static std::string float_text(double number);
  static std::string array_text(const std::vector<std::string>& items);

  bool failed() const { return failure_.has_value(); }
  TomlFailure take_failure() { return std::move(*failure_); }

 private:
  bool fail(std::string message);
  bool key_text(std::string_view key, std::string& out);

  struct Buffer {
    std::string header;  // empty for the root
    std::string body;
    bool has_subtables = false;
  };
  std::vector<Buffer> tables_;
  std::optional<TomlFailure> failure_;
};

template <typename T>
constexpr bool is_table_like() {
  if constexpr (is_optional<T>::value) {
    return is_table_like<typename T::value_type>();
  } else {
    return RecordType<T> || is_text_map<T>::value;
  }
}

// The text of a value that is not a table.
template <typename T>
bool value_text(Emitter& em, const T& value, std::string& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return em.string_text(value, out);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return em.path_text(value, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = value ? "true" : "false";
    return true;
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_same_v<T, Uint128> || std::is_unsigned_v<T>) {
      out = Emitter::integer_text(Integer{false, static_cast<Uint128>(value)});
    } else {
      out = Emitter::integer_text(Integer::of(static_cast<Int128>(value)));
    }
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    out = Emitter::float_text(static_cast<double>(value));
    return true;
  } else if constexpr (EnumType<T>) {
    return em.string_text(enum_name(value), out);
  } else if constexpr (is_vector<T>::value) {
    static_assert(
        !is_table_like<typename T::value_type>() && !is_vector<typename T::value_type>::value,
        "the writer writes arrays of plain values only");
    std::vector<std::string> items;
    for (const auto& item : value) {
      if (!value_text(em, item, items.emplace_back())) return false;
    }
    out = Emitter::array_text(items);
    return true;
  } else {
    static_assert(sizeof(T) == 0, "no TOML writing is declared for this type");
  }
}

template <typename T>
void write_table(Emitter& em, const T& value, std::vector<std::string>& path, std::size_t table);

// One member of a table: its key line in the first pass, its table in the second.
template <typename M>
void write_member(Emitter& em, std::string_view key, const M& member, bool tables_pass,
                  std::vector<std::string>& path, std::size_t table) {
  if (em.failed()) return;
  if constexpr (is_optional<M>::value) {
    if (member) write_member(em, key, *member, tables_pass, path, table);
  } else if constexpr (is_table_like<M>()) {
    if (!tables_pass) return;
    em.mark_has_subtables(table);
    path.emplace_back(key);
    std::size_t child = em.open_table(path);
    write_table(em, member, path, child);
    path.pop_back();
  } else {
    if (tables_pass) return;
    std::string text;
    if (value_text(em, member, text)) em.key_line(table, key, text);
  }
}

template <typename T>
void write_table(Emitter& em, const T& value, std::vector<std::string>& path, std::size_t table) {
  for (bool tables_pass : {false, true}) {
    if constexpr (RecordType<T>) {
      for_each_field(Record<T>::kFields, [&](auto, const auto& f) {
        write_member(em, f.key, value.*(f.member), tables_pass, path, table);
      });
    } else {
      for (const auto& [key, item] : value) write_member(em, key, item, tables_pass, path, table);
    }
  }
}

}  // namespace detail

// The whole document for a record or a map of text, or the first fault.
template <typename T>
std::expected<std::string, TomlFailure> write(const T& root) {
  static_assert(RecordType<T> || detail::is_text_map<T>::value,
                "the root of a document is a table");
  detail::Emitter em;
  std::vector<std::string> path;
  detail::write_table(em, root, path, em.open_table(path));
  if (em.failed()) return std::unexpected(em.take_failure());
  return em.finish();
}

}  // namespace tarnwick::toml
