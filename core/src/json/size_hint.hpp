// How long a value's compact text will be, for writers of long answers that
// reserve their output first.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/codec.hpp"

namespace tarnwick::json {

namespace detail {

// The compact length with every string written as it is, no escapes.
std::size_t unescaped_size(const nlohmann::ordered_json& value);
template <class T>
std::size_t unescaped_size(const T& value);

// Forms and members as the writer of json/codec.hpp treats them: an empty
// optional field and a field its write_when leaves out take no room.
template <class M, class Form>
std::size_t unescaped_size_with(const M& value, const Form& form);

template <class T, class... F>
std::size_t fields_size(const T& value, const RecordSchema<T, F...>& schema) {
  return std::apply(
      [&](const auto&... field) {
        [[maybe_unused]] auto size = [&](const auto& f) -> std::size_t {
          const auto& member = value.*(f.member);
          using Member = std::remove_cvref_t<decltype(member)>;
          if constexpr (is_optional<Member>::value) {
            if (f.presence == Presence::optional && !member.has_value()) return 0;
          }
          if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(f.when)>, AlwaysWrite>) {
            if (!f.when(member)) return 0;
          }
          // The key's quotes and colon, and the comma before the member.
          return f.name.size() + 4 + unescaped_size_with(member, f.form);
        };
        return (std::size_t{0} + ... + size(field));
      },
      schema.fields);
}

template <class T, class... F>
std::size_t declared_size(const T& value, const RecordSchema<T, F...>& schema) {
  return 2 + fields_size(value, schema);
}

template <class E, std::size_t N>
std::size_t declared_size(const E& value, const EnumSchema<E, N>& schema) {
  for (std::size_t i = 0; i < N; ++i) {
    if (schema.values[i] == value) return schema.names[i].size() + 2;
  }
  return 0;
}

template <class T, class Access, class... A>
std::size_t declared_size(const T& value, const TaggedSchema<T, Access, A...>& schema) {
  const auto& variant = schema.access.get(value);
  std::size_t size = 0;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    static_cast<void>(([&] {
      using Alt = typename std::tuple_element_t<I, std::tuple<A...>>::type;
      const Alt* alt = std::get_if<Alt>(&variant);
      if (alt == nullptr) return false;
      size = 2 + schema.tag_key.size() + 4 + std::get<I>(schema.alternatives).tag.size() + 2 +
             fields_size(*alt, schema_of<Alt>);
      return true;
    }() || ...));
  }(std::index_sequence_for<A...>{});
  return size;
}

template <class T, class Parse, class Format>
std::size_t declared_size(const T& value, const TextCodec<T, Parse, Format>& codec) {
  auto text = codec.format(value);
  if constexpr (is_expected<decltype(text)>::value) {
    return text ? text->size() + 2 : 0;
  } else {
    return text.size() + 2;
  }
}

template <class U, class Element>
std::size_t optional_size(const std::optional<U>& value, Element&& element) {
  return value ? element(*value) : 4;
}

template <class E, class Element>
std::size_t sequence_size(const std::vector<E>& value, Element&& element) {
  std::size_t size = 2 + value.size();
  for (const auto& item : value) size += element(item);
  return size;
}

template <class M, class Form>
std::size_t unescaped_size_with(const M& value, const Form& form) {
  if constexpr (std::is_same_v<Form, OwnForm>) {
    return unescaped_size(value);
  } else if constexpr (std::is_same_v<M, typename Form::value_type>) {
    return declared_size(value, form);
  } else if constexpr (is_optional<M>::value) {
    return optional_size(value, [&](const auto& element) { return unescaped_size_with(element, form); });
  } else {
    return sequence_size(value, [&](const auto& element) { return unescaped_size_with(element, form); });
  }
}

template <class T>
std::size_t unescaped_size(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return 5;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return 24;  // the widest number
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value.size() + 2;
  } else if constexpr (is_optional<T>::value) {
    return optional_size(value, [](const auto& element) { return unescaped_size(element); });
  } else if constexpr (is_vector<T>::value) {
    return sequence_size(value, [](const auto& element) { return unescaped_size(element); });
  } else {
    return declared_size(value, schema_of<T>);
  }
}

}  // namespace detail

// The length the compact text of `value` takes (anything json::write takes),
// slightly overestimated: escapes are guessed, not counted, one in 17 bytes is
// covered. Reserved before a long text is written (a session's history
// answers tens of megabytes), its bytes are copied and faulted in once
// instead of once per doubling of the output. Reads the value without
// writing it: a text codec's form is the one exception, made to be measured.
template <class T>
std::size_t compact_size_hint(const T& value) {
  const std::size_t size = detail::unescaped_size(value);
  return size + size / 16;
}

}  // namespace tarnwick::json
