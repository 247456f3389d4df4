// How a C++ type declares its JSON form, once, for both reading and writing.
//
// A type declares its form with a constexpr function found by argument-
// dependent lookup, in the type's own namespace:
//
//   struct Usage { std::uint64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0; };
//   constexpr auto json_schema(json::tag_t<Usage>) {
//     return json::record<Usage>("Usage",
//         json::required("input_tokens", &Usage::input_tokens),
//         json::required("output_tokens", &Usage::output_tokens),
//         json::defaulted("cache_read_tokens", &Usage::cache_read_tokens));
//   }
//
// Four forms exist:
// - `record`: a JSON object whose keys are the fields, or a JSON array of the
//   field values in declaration order. Keys are matched exactly; unknown keys
//   are skipped with their whole value; a known key given twice fails. Fields
//   are written in declaration order.
// - `enumeration`: a string naming one of a fixed set of values (roles).
// - `tagged`: an object whose tag key (e.g. "type", anywhere in the object)
//   names the alternative record the rest of the object is read as; or an
//   array whose first element is the tag. Written with the tag first.
// - `text_codec`: a string converted to and from a value type (UUIDs, times,
//   paths) by two functions, with its own expectation text and messages.
//
// Types that need no declaration: bool, integers (not char), double,
// std::string, nlohmann::ordered_json (any JSON value), std::optional<T> (null
// or T), std::vector<T> (an array). A declared type must be default-
// constructible; a record's member initialisers give defaulted fields their
// default.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnwick::json {

// The argument by which the declaration of T is found.
template <class T>
struct tag_t {
  using type = T;
};
template <class T>
inline constexpr tag_t<T> tag{};

// What reading does when the field's key is missing, and writing when an
// optional field is empty.
enum class Presence : std::uint8_t {
  required,   // missing fails with "missing field `{}`"
  optional,   // a std::optional: missing or null reads as empty; empty is not written
  defaulted,  // missing keeps the member's initial value
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

struct OwnForm {};      // the member's type reads and writes itself
struct AlwaysWrite {};  // no write_when predicate

}  // namespace detail

template <class T, class M, class Form = detail::OwnForm, class When = detail::AlwaysWrite>
struct Field {
  using record_type = T;
  using member_type = M;

  std::string_view name;
  M T::*member;
  Presence presence;
  [[no_unique_address]] Form form{};
  [[no_unique_address]] When when{};

  // Writes the field only when `predicate(member)` holds, e.g. a flag written
  // only when true. Reading is unaffected.
  template <class P>
  constexpr Field<T, M, Form, P> write_when(P predicate) const {
    return {name, member, presence, form, predicate};
  }
  // Reads and writes the member with another form (a text_codec, or any other
  // declaration), for a type that cannot carry a declaration of its own. For a
  // std::optional or std::vector member the form applies to the elements.
  template <class F>
  constexpr Field<T, M, F, When> with(F custom) const {
    return {name, member, presence, custom, when};
  }
};

template <class T, class M>
constexpr Field<T, M> required(std::string_view name, M T::*member) {
  return {name, member, Presence::required};
}

template <class T, class M>
constexpr Field<T, M> optional(std::string_view name, M T::*member) {
  static_assert(detail::is_optional<M>::value, "an optional field must be a std::optional");
  return {name, member, Presence::optional};
}

template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view name, M T::*member) {
  return {name, member, Presence::defaulted};
}

template <class T, class... F>
struct RecordSchema {
  using value_type = T;
  static constexpr std::size_t kSize = sizeof...(F);

  std::string_view name;  // "Usage" gives the expectation "struct Usage"
  std::tuple<F...> fields;
  std::array<std::string_view, kSize> names;
  std::uint64_t required_mask;  // bit i: field i is required

  // The index of the field named `key`, or -1.
  constexpr int find(std::string_view key) const {
    for (std::size_t i = 0; i < kSize; ++i) {
      if (names[i] == key) return static_cast<int>(i);
    }
    return -1;
  }
};

template <class T, class... F>
constexpr RecordSchema<T, F...> record(std::string_view name, F... fields) {
  static_assert(sizeof...(F) <= 64, "a record has at most 64 fields");
  static_assert((std::is_same_v<typename F::record_type, T> && ...),
                "every field must be a member of the record");
  std::uint64_t required_mask = 0;
  std::size_t i = 0;
  ((required_mask |= (fields.presence == Presence::required ? std::uint64_t{1} << i : 0), ++i),
   ...);
  return {name, std::tuple<F...>(fields...), {fields.name...}, required_mask};
}

template <class E, std::size_t N>
struct EnumSchema {
  using value_type = E;
  std::string_view name;  // "Role" gives the expectation "enum Role"
  std::array<E, N> values;
  std::array<std::string_view, N> names;
};

// json::enumeration<Role>("Role", {{Role::user, "user"}, {Role::tool, "tool"}})
template <class E, std::size_t N>
constexpr EnumSchema<E, N> enumeration(std::string_view name,
                                       const std::pair<E, std::string_view> (&choices)[N]) {
  EnumSchema<E, N> schema{name, {}, {}};
  for (std::size_t i = 0; i < N; ++i) {
    schema.values[i] = choices[i].first;
    schema.names[i] = choices[i].second;
  }
  return schema;
}

// One alternative of a tagged form: the record type A, read when the tag
// equals `tag`. A fallback alternative is read for every tag that no other
// alternative names (unknown events of a stream); it is written with `tag`.
template <class A>
struct Alternative {
  using type = A;
  std::string_view tag;
  bool fallback;
};

template <class A>
constexpr Alternative<A> alternative(std::string_view tag) {
  return {tag, false};
}
template <class A>
constexpr Alternative<A> fallback(std::string_view tag) {
  return {tag, true};
}

namespace detail {

template <class T>
struct is_alternative : std::false_type {};
template <class A>
struct is_alternative<Alternative<A>> : std::true_type {};

// T is a std::variant or derives from one.
struct SelfVariant {
  template <class... X>
  static constexpr std::variant<X...>& get(std::variant<X...>& v) {
    return v;
  }
  template <class... X>
  static constexpr const std::variant<X...>& get(const std::variant<X...>& v) {
    return v;
  }
};

// T holds the std::variant in a member.
template <class T, class V>
struct MemberVariant {
  V T::*member;
  constexpr V& get(T& t) const { return t.*member; }
  constexpr const V& get(const T& t) const { return t.*member; }
};

}  // namespace detail

template <class T, class Access, class... A>
struct TaggedSchema {
  using value_type = T;
  std::string_view name;     // "ContentBlock": alternatives are "struct variant ContentBlock::Text"
  std::string_view tag_key;  // "type"
  Access access;
  std::tuple<A...> alternatives;
  std::array<std::string_view, sizeof...(A)> tags;
};

// T is a std::variant of the alternatives' types, or derives from one.
template <class T, class... A>
requires(detail::is_alternative<A>::value&&...) constexpr TaggedSchema<
    T, detail::SelfVariant, A...> tagged(std::string_view name, std::string_view tag_key,
                                         A... alternatives) {
  return {name, tag_key, {}, {alternatives...}, {alternatives.tag...}};
}

// T holds a std::variant of the alternatives' types in `variant`.
template <class T, class V, class... A>
requires(detail::is_alternative<A>::value&&...) constexpr TaggedSchema<
    T, detail::MemberVariant<T, V>, A...> tagged(std::string_view name, std::string_view tag_key,
                                                 V T::*variant, A... alternatives) {
  return {name, tag_key, {variant}, {alternatives...}, {alternatives.tag...}};
}

// A string holding a T. `parse(std::string_view)` returns
// std::expected<T, std::string>; its error text becomes the reader's message,
// placed at the string's closing quotation mark. `format(const T&)` returns
// std::string, or std::expected<std::string, std::string> when some values
// have no text form (writing then fails with that error text).
template <class T, class Parse, class Format>
struct TextCodec {
  using value_type = T;
  std::string_view expectation;  // e.g. "a formatted UUID string"
  Parse parse;
  Format format;
};

template <class T, class Parse, class Format>
constexpr TextCodec<T, Parse, Format> text_codec(std::string_view expectation, Parse parse,
                                                 Format format) {
  return {expectation, parse, format};
}

// The declaration of T.
template <class T>
concept declared = requires {
  json_schema(tag<T>);
};

template <class T>
inline constexpr auto schema_of = json_schema(tag<T>);

}  // namespace tarnwick::json
