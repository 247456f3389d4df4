// Command results as the JSON values the dispatcher answers with.
#pragma once

#include <expected>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "commands/command_table.hpp"
#include "errors/core_error.hpp"
#include "json/json.hpp"

namespace tarnwick::commands {

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
Json value_of(T&& value);

// The fields in declaration order, as the text writer writes them: an empty
// optional field is left out, an empty required one is null.
template <class T, class... F>
Json record_value(T&& value, const json::RecordSchema<std::decay_t<T>, F...>& schema) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(sizeof...(F));
  std::apply(
      [&](const auto&... field) {
        auto add = [&](const auto& f) {
          static_assert(
              std::is_same_v<std::decay_t<decltype(f.form)>, json::detail::OwnForm> &&
                  std::is_same_v<std::decay_t<decltype(f.when)>, json::detail::AlwaysWrite>,
              "page records are written whole, with their own forms");
          auto& member = value.*(f.member);
          if constexpr (json::detail::is_optional<std::decay_t<decltype(member)>>::value) {
            if (f.presence == json::Presence::optional && !member) return;
          }
          members.emplace_back(std::string(f.name), value_of(std::move(member)));
        };
        (add(field), ...);
      },
      schema.fields);
  return out;
}

template <class T>
Json value_of(T&& value) {
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, Json> || std::is_same_v<V, std::string> ||
                std::is_same_v<V, bool> || std::is_integral_v<V> || std::is_same_v<V, double>) {
    return Json(std::move(value));
  } else if constexpr (json::detail::is_optional<V>::value) {
    return value ? value_of(std::move(*value)) : Json(nullptr);
  } else if constexpr (is_vector<V>::value) {
    Json out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    elements.reserve(value.size());
    for (auto& element : value) elements.push_back(value_of(std::move(element)));
    return out;
  } else {
    return record_value(std::move(value), json::schema_of<V>);
  }
}

}  // namespace detail

// A declared record (or a list of them) as the value the dispatcher answers
// with: the same keys, order and nulls as its JSON text, built straight from
// the record, whose texts are moved in (a session's history can be tens of
// megabytes).
template <class T>
Json to_json_value(T value) {
  return detail::value_of(std::move(value));
}

// The failure of a command as the page shows it: its text as a JSON string.
inline Answer fail(std::string text) { return std::unexpected(Json(std::move(text))); }
inline Answer fail(const CoreError& error) { return fail(error.display()); }

// null on success, else the error's display text: the answer of every command
// whose connection operation has no result.
inline Answer done(const Result<void>& outcome) {
  if (!outcome) return fail(outcome.error());
  return Json(nullptr);
}

}  // namespace tarnwick::commands
