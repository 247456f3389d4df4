// The reading and writing of every declared and built-in type, driven by the
// declarations of json/schema.hpp. Internal to the library: use json/json.hpp.
#pragma once

#include <bit>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/schema.hpp"
#include "json/writer.hpp"

namespace tarnwick::json::detail {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// Goes by width and signedness, not by the type's spelling: an 8-byte `long` and a `long long`
// both give "i64". The name is passed to the reader along with the range.
template <class T>
constexpr std::string_view integer_name() {
  constexpr bool kSigned = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return kSigned ? "i8" : "u8";
    case 2:
      return kSigned ? "i16" : "u16";
    case 4:
      return kSigned ? "i32" : "u32";
    default:
      return kSigned ? "i64" : "u64";
  }
}

// What a record is called in messages: "struct Usage", or for an alternative
// of a tagged form "struct variant ContentBlock::Text".
struct RecordName {
  std::string_view variant_of;
  std::string_view name;
  std::string text() const {
    return variant_of.empty()
               ? std::string("struct ").append(name)
               : std::string("struct variant ").append(variant_of).append("::").append(name);
  }
};

// Declared ahead of the field code because the two recurse into each other: a field in its own
// form goes back through read or write, which may reach another record.
template <class T>
bool read(Reader& r, T& out);
template <class T>
void write(Writer& w, const T& value);

// ---- fields

// Reads a member with a field's form; optionals and vectors are unwrapped down
// to the type the form describes.
template <class M, class Form>
bool read_with(Reader& r, M& out, const Form& form);
template <class M, class Form>
void write_with(Writer& w, const M& value, const Form& form);

// Turns the run-time index into a compile-time tuple position. The fold stops at the matching
// field because the comma yields true even when the read failed, so the result travels separately
// in `ok`. An index past the last field reads nothing and returns false.
template <class T, class... F>
bool read_field(Reader& r, T& out, const RecordSchema<T, F...>& schema, std::size_t index) {
  bool ok = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    static_cast<void>(((I == index ? (ok = read_with(r, out.*(std::get<I>(schema.fields).member),
                                                     std::get<I>(schema.fields).form),
                                      true)
                                   : false) ||
                       ...));
  }
  (std::index_sequence_for<F...>{});
  return ok;
}

// Members after "{" (or after the first member when `first` is false) up to
// the closing brace. `tag_key`, when not empty, is the key of the enclosing
// tagged form: already decided, it is only checked for a second occurrence.
template <class T, class... F>
bool read_members(Reader& r, T& out, const RecordSchema<T, F...>& schema, bool first,
                  std::string_view tag_key, bool tag_seen) {
  // One bit per declared field, at its position: field 3 sets 0b1000. The same positions number
  // required_mask, and a 64-bit set limits a record to 64 fields.
  std::uint64_t seen = 0;
  std::string_view key;
  for (;;) {
    const Reader::Step step = r.next_member(first, key);
    if (step == Reader::Step::fail) return false;
    if (step == Reader::Step::end) break;
    const int index = schema.find(key);
    // A key the schema does not know is skipped with its value, even when it occurs twice; among
    // such keys only the tag key is held to one occurrence.
    if (index < 0) {
      if (!tag_key.empty() && key == tag_key) {
        // tag_seen starts true when the caller has already consumed the tag, so a further one is a
        // duplicate; after a rewind it starts false and lets the first one by.
        if (tag_seen) return r.fail_duplicate(key);
        tag_seen = true;
      }
      if (!r.colon() || !r.skip_value()) return false;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((seen & bit) != 0) return r.fail_duplicate(key);
    seen |= bit;
    if (!r.colon() || !read_field(r, out, schema, static_cast<std::size_t>(index))) return false;
  }
  // Checked only once the object has closed, as members come in any order. With required_mask
  // 0b1011 and seen 0b0010, missing is 0b1001, and its lowest bit, 0, names the first declared
  // field that is absent.
  if (const std::uint64_t missing = schema.required_mask & ~seen; missing != 0) {
    return r.fail(
        std::string("missing field `").append(schema.names[std::countr_zero(missing)]).append("`"));
  }
  return true;
}

// Elements after "[" (or after the tag of a tagged form when `first` is
// false), in declaration order. Trailing optional and defaulted fields may be
// left out, as in the object form.
template <class T, class... F>
bool read_elements(Reader& r, T& out, const RecordSchema<T, F...>& schema, bool first,
                   RecordName name) {
  constexpr std::size_t kSize = sizeof...(F);
  std::size_t count = 0;
  for (;;) {
    const Reader::Step step = r.next_element(first);
    if (step == Reader::Step::fail) return false;
    if (step == Reader::Step::end) break;
    // Surplus elements are skipped instead of ending the loop, so that the message below can give
    // the full length.
    if (count < kSize ? !read_field(r, out, schema, count) : !r.skip_value()) return false;
    ++count;
  }
  // Shifting drops the bits of fields already read. With four fields and mask 0b0011, two elements
  // leave 0 and pass, one leaves 0b1 and fails. Testing count < kSize first keeps the shift below
  // 64. For a tagged form the count leaves out the tag.
  const bool missing = count < kSize && (schema.required_mask >> count) != 0;
  if (count > kSize || missing) {
    return r.fail(std::string("invalid length ")
                      .append(std::to_string(count))
                      .append(", expected ")
                      .append(name.text())
                      .append(" with ")
                      .append(std::to_string(kSize))
                      .append(kSize == 1 ? " element" : " elements"));
  }
  return true;
}

template <class T, class... F>
bool read_declared(Reader& r, T& out, const RecordSchema<T, F...>& schema) {
  r.skip_whitespace();
  switch (r.peek()) {
    case '{':
      return r.begin_object() && read_members(r, out, schema, true, {}, false);
    case '[':
      return r.begin_array() && read_elements(r, out, schema, true, {{}, schema.name});
    default:
      return r.invalid_type(RecordName{{}, schema.name}.text());
  }
}

// Writes the members without braces so that the tagged writer can put its tag in front of them.
// Each field runs in its own lambda, so a return there leaves out that field only, and the order
// is that of declaration.
template <class T, class... F>
void write_fields(Writer& w, const T& value, const RecordSchema<T, F...>& schema) {
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const auto& member = value.*(field.member);
              using Member = std::remove_cvref_t<decltype(member)>;
              if constexpr (is_optional<Member>::value) {
                // Leaves the key out altogether. An empty optional with another presence goes on
                // and is written as null, unless its `when` refuses it.
                if (field.presence == Presence::optional && !member.has_value()) return;
              }
              if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(field.when)>,
                                            AlwaysWrite>) {
                if (!field.when(member)) return;
              }
              w.key(field.name);
              write_with(w, member, field.form);
            }(),
            ...);
      },
      schema.fields);
}

template <class T, class... F>
void write_declared(Writer& w, const T& value, const RecordSchema<T, F...>& schema) {
  w.begin_object();
  write_fields(w, value, schema);
  w.end_object();
}

// ---- enumerations

template <class E, std::size_t N>
bool read_declared(Reader& r, E& out, const EnumSchema<E, N>& schema) {
  r.skip_whitespace();
  if (r.peek() != '"') return r.invalid_type(std::string("enum ").append(schema.name));
  std::string_view text;
  if (!r.read_string_view(text)) return false;
  // Names must match exactly, case included. When none does, `out` keeps its value.
  for (std::size_t i = 0; i < N; ++i) {
    if (schema.names[i] == text) {
      out = schema.values[i];
      return true;
    }
  }
  return r.fail_unknown_variant(text, schema.names.data(), N);
}

template <class E, std::size_t N>
void write_declared(Writer& w, const E& value, const EnumSchema<E, N>& schema) {
  // The first entry with this value wins: if two names map to one value, both can be read but only
  // the earlier is written.
  for (std::size_t i = 0; i < N; ++i) {
    if (schema.values[i] == value) return w.string(schema.names[i]);
  }
  w.fail(std::string("a value of enum ").append(schema.name).append(" has no name"));
}

// ---- tagged forms

// Makes the alternative that `tag` names the value of `out` and calls
// `next(alternative, its schema, whether it is the fallback)`; fails when no
// alternative fits.
template <class T, class Access, class... A, class Next>
bool with_alternative(Reader& r, T& out, const TaggedSchema<T, Access, A...>& schema,
                      std::string_view tag, Next&& next) {
  // Emplacing before the read drops what `out` held and starts the alternative from its default
  // state. A read that then fails leaves it partly filled.
  auto run = [&]<std::size_t I>() {
    using Alt = typename std::tuple_element_t<I, std::tuple<A...>>::type;
    constexpr const auto& alt_schema = schema_of<Alt>;
    auto& value = schema.access.get(out).template emplace<Alt>();
    return next(value, alt_schema, std::get<I>(schema.alternatives).fallback);
  };
  bool ok = false;
  const bool matched = [&]<std::size_t... I>(std::index_sequence<I...>) {
    // Two passes: named alternatives first, then the fallback, so the fallback may be declared
    // anywhere. With alternatives "a", fallback, "b", the tag "b" reaches "b" and "z" the
    // fallback. As in read_field, the match and the result of the read are kept apart: a failed
    // read must not be tried on another alternative or reported as an unknown tag.
    return ((!std::get<I>(schema.alternatives).fallback &&
                     std::get<I>(schema.alternatives).tag == tag
                 ? (ok = run.template operator()<I>(), true)
                 : false) ||
            ...) ||
           ((std::get<I>(schema.alternatives).fallback ? (ok = run.template operator()<I>(), true)
                                                       : false) ||
            ...);
  }
  (std::index_sequence_for<A...>{});
  if (!matched) return r.fail_unknown_variant(tag, schema.tags.data(), schema.tags.size());
  return ok;
}

inline bool read_tag(Reader& r, std::string_view& tag) {
  r.skip_whitespace();
  if (r.peek() != '"') return r.invalid_type("variant identifier");
  return r.read_string_view(tag);
}

template <class T, class Access, class... A>
bool read_declared(Reader& r, T& out, const TaggedSchema<T, Access, A...>& schema) {
  auto missing_tag = [&] {
    return r.fail(std::string("missing field `").append(schema.tag_key).append("`"));
  };
  std::string_view tag;
  r.skip_whitespace();
  const int c = r.peek();
  if (c == '[') {
    bool first = true;
    if (!r.begin_array()) return false;
    if (const Reader::Step step = r.next_element(first); step != Reader::Step::item) {
      return step == Reader::Step::end && missing_tag();
    }
    if (!read_tag(r, tag)) return false;
    return with_alternative(
        r, out, schema, tag, [&](auto& value, const auto& alt_schema, bool fallback) {
          if (!fallback)
            return read_elements(r, value, alt_schema, false, {schema.name, alt_schema.name});
          // What an unknown alternative holds is not known: its elements are skipped.
          for (;;) {
            const Reader::Step step = r.next_element(first);
            if (step != Reader::Step::item) return step == Reader::Step::end;
            if (!r.skip_value()) return false;
          }
        });
  }
  if (c != '{') return r.invalid_type(std::string("internally tagged enum ").append(schema.name));

  const Reader::Mark start = r.mark();
  bool first = true;
  std::string_view key;
  if (!r.begin_object()) return false;
  Reader::Step step = r.next_member(first, key);
  if (step != Reader::Step::item) return step == Reader::Step::end && missing_tag();
  if (key == schema.tag_key) {
    // The usual case, and what the writers produce: the tag comes first.
    if (!r.colon() || !read_tag(r, tag)) return false;
    // The reader stands after the tag, so the next member is not the first and the tag counts as
    // seen. The fallback flag needs no use here: read_members skips the keys the fallback's schema
    // lacks.
    return with_alternative(r, out, schema, tag, [&](auto& value, const auto& alt_schema, bool) {
      return read_members(r, value, alt_schema, false, schema.tag_key, true);
    });
  }
  // The tag stands later: find it, then read the members from the start.
  do {
    // Values ahead of the tag are only skipped here, as their types are unknown until it is found.
    // With tag key "type", {"text":"x","type":"t"} skips "x", reads "t", goes back and reads
    // "text"; those members are scanned twice.
    if (!r.colon() || !r.skip_value()) return false;
    step = r.next_member(first, key);
    if (step != Reader::Step::item) return step == Reader::Step::end && missing_tag();
  } while (key != schema.tag_key);
  if (!r.colon() || !read_tag(r, tag)) return false;
  return with_alternative(r, out, schema, tag, [&](auto& value, const auto& alt_schema, bool) {
    // Rewinds only once the alternative is chosen, when the tag is no longer needed. The tag is
    // met again on this pass, so it starts as not seen; a second one is still refused.
    r.reset(start);
    return r.begin_object() && read_members(r, value, alt_schema, true, schema.tag_key, false);
  });
}

template <class T, class Access, class... A>
void write_declared(Writer& w, const T& value, const TaggedSchema<T, Access, A...>& schema) {
  const auto& variant = schema.access.get(value);
  // get_if gives null for all but the held alternative, so at most one object is written and the
  // fold stops there.
  const bool written = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      using Alt = typename std::tuple_element_t<I, std::tuple<A...>>::type;
      const Alt* alt = std::get_if<Alt>(&variant);
      if (alt == nullptr) return false;
      w.begin_object();
      w.key(schema.tag_key);
      w.string(std::get<I>(schema.alternatives).tag);
      write_fields(w, *alt, schema_of<Alt>);
      w.end_object();
      return true;
    }() || ...);
  }
  (std::index_sequence_for<A...>{});
  // Happens when the variant holds a type the schema does not list, or is valueless after an
  // exception.
  if (!written)
    w.fail(std::string("a value of ").append(schema.name).append(" holds no declared alternative"));
}

// ---- text codecs

template <class T, class Parse, class Format>
bool read_declared(Reader& r, T& out, const TextCodec<T, Parse, Format>& codec) {
  r.skip_whitespace();
  if (r.peek() != '"') return r.invalid_type(codec.expectation);
  std::string_view text;
  if (!r.read_string_view(text)) return false;
  auto parsed = codec.parse(text);
  if (!parsed) return r.fail(std::move(parsed.error()));
  out = std::move(*parsed);
  return true;
}

template <class T, class Parse, class Format>
void write_declared(Writer& w, const T& value, const TextCodec<T, Parse, Format>& codec) {
  auto text = codec.format(value);
  // A formatter may refuse a value by returning std::expected; its error then fails the writer and
  // no string is written.
  if constexpr (is_expected<decltype(text)>::value) {
    if (!text) return w.fail(std::move(text.error()));
    w.string(*text);
  } else {
    w.string(text);
  }
}

// ---- optionals and sequences, around any element form

template <class U, class ReadElement>
bool read_optional(Reader& r, std::optional<U>& out, ReadElement&& read_element) {
  r.skip_whitespace();
  // One character decides, as null is the only JSON value that starts with n; read_null deals with
  // the rest of the word. For nested optionals, null empties the outermost.
  if (r.peek() == 'n') {
    out.reset();
    return r.read_null();
  }
  return read_element(out.emplace());
}

template <class U, class WriteElement>
void write_optional(Writer& w, const std::optional<U>& value, WriteElement&& write_element) {
  if (value) {
    write_element(*value);
  } else {
    w.null();
  }
}

template <class E, class ReadElement>
bool read_sequence(Reader& r, std::vector<E>& out, ReadElement&& read_element) {
  r.skip_whitespace();
  if (r.peek() != '[') return r.invalid_type("a sequence");
  if (!r.begin_array()) return false;
  // Replaces what the vector held. It comes after the type check, so a value that is no array
  // leaves the old elements alone.
  out.clear();
  bool first = true;
  for (;;) {
    const Reader::Step step = r.next_element(first);
    if (step != Reader::Step::item) return step == Reader::Step::end;
    if (!read_element(out.emplace_back())) return false;
  }
}

template <class E, class WriteElement>
void write_sequence(Writer& w, const std::vector<E>& value, WriteElement&& write_element) {
  w.begin_array();
  for (const auto& element : value) write_element(element);
  w.end_array();
}

// ---- dispatch

template <class M, class Form>
bool read_with(Reader& r, M& out, const Form& form) {
  // The order of the tests matters. OwnForm needs no value_type; an exact type match comes before
  // unwrapping, so a form made for a whole optional or vector gets it whole. Otherwise one layer
  // is peeled off and the same form tried again: optional<vector<X>> with a form for X goes
  // through read_optional, read_sequence, then read_declared.
  if constexpr (std::is_same_v<Form, OwnForm>) {
    return read(r, out);
  } else if constexpr (std::is_same_v<M, typename Form::value_type>) {
    return read_declared(r, out, form);
  } else if constexpr (is_optional<M>::value) {
    return read_optional(r, out, [&](auto& element) { return read_with(r, element, form); });
  } else {
    static_assert(is_vector<M>::value, "the field's form does not describe its type");
    return read_sequence(r, out, [&](auto& element) { return read_with(r, element, form); });
  }
}

template <class M, class Form>
void write_with(Writer& w, const M& value, const Form& form) {
  // Must test in the same order as read_with, or a field would be written in a form its reader
  // does not expect.
  if constexpr (std::is_same_v<Form, OwnForm>) {
    write(w, value);
  } else if constexpr (std::is_same_v<M, typename Form::value_type>) {
    write_declared(w, value, form);
  } else if constexpr (is_optional<M>::value) {
    write_optional(w, value, [&](const auto& element) { write_with(w, element, form); });
  } else {
    static_assert(is_vector<M>::value, "the field's form does not describe its type");
    write_sequence(w, value, [&](const auto& element) { write_with(w, element, form); });
  }
}

template <class T>
bool read(Reader& r, T& out) {
  // bool is an integral type too, so it must be tested first or it would be read as a number.
  if constexpr (std::is_same_v<T, bool>) {
    return r.read_bool(out);
  } else if constexpr (std::is_integral_v<T>) {
    // These are integral as well and would otherwise pass as numbers. int8_t is commonly signed
    // char, a type apart from char, and stays allowed.
    static_assert(!std::is_same_v<T, char> && !std::is_same_v<T, char8_t> &&
                      !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
                      !std::is_same_v<T, wchar_t>,
                  "character types have no JSON form");
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t value;
      // The bound lets the reader refuse what does not fit: for uint8_t it is 255 with the name
      // "u8", so the cast below loses nothing.
      if (!r.read_unsigned(value, std::numeric_limits<T>::max(), integer_name<T>())) return false;
      out = static_cast<T>(value);
    } else {
      std::int64_t value;
      if (!r.read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                         integer_name<T>())) {
        return false;
      }
      out = static_cast<T>(value);
    }
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    return r.read_double(out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    r.skip_whitespace();
    if (r.peek() != '"') return r.invalid_type("a string");
    return r.read_string(out);
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    return r.read_value(out);
  } else if constexpr (is_optional<T>::value) {
    return read_optional(r, out, [&](auto& element) { return read(r, element); });
  } else if constexpr (is_vector<T>::value) {
    return read_sequence(r, out, [&](auto& element) { return read(r, element); });
  } else {
    static_assert(declared<T>, "declare the type's JSON form with json_schema(json::tag_t<T>)");
    return read_declared(r, out, schema_of<T>);
  }
}

template <class T>
void write(Writer& w, const T& value) {
  // Mirrors the branches of read, so that a type is written in the form it is read from; bool
  // again goes ahead of the integers.
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.unsigned_integer(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.signed_integer(value);
  } else if constexpr (std::is_same_v<T, double>) {
    w.floating(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    w.value(value);
  } else if constexpr (is_optional<T>::value) {
    write_optional(w, value, [&](const auto& element) { write(w, element); });
  } else if constexpr (is_vector<T>::value) {
    write_sequence(w, value, [&](const auto& element) { write(w, element); });
  } else {
    static_assert(declared<T>, "declare the type's JSON form with json_schema(json::tag_t<T>)");
    write_declared(w, value, schema_of<T>);
  }
}

}  // namespace tarnwick::json::detail
