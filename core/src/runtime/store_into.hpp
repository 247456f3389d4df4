// Runs an awaitable and keeps its value in a slot the caller owns; lets
// non-template code (a race, a blocking wait) drive a task of any type.
#pragma once

#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

namespace tarnwick::runtime::detail {

// `out` must outlive the returned awaitable; callers await it to completion
// before they read `out`.
template <typename T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

inline boost::asio::awaitable<void> store_into(boost::asio::awaitable<void> task, bool* done) {
  co_await std::move(task);
  *done = true;
}

}  // namespace tarnwick::runtime::detail
