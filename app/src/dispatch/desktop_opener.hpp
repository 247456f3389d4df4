// DesktopOpener: hands a URL to the desktop's default handler.
//
// Runs "xdg-open URL" found on PATH, the URL as one argument and no shell in
// between, with the standard streams on the null device. The child is reaped
// by a task of the opener's own; stopping the opener kills what is left.
// Callers check the URL first (opener_url).
#pragma once

#include <expected>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/task_group.hpp"

namespace tarnwick::dispatch {

class DesktopOpener {
 public:
  explicit DesktopOpener(boost::asio::any_io_executor executor);

  // Fails with the spawn's error text (no xdg-open on PATH, say).
  std::expected<void, std::string> open(const std::string& url);

  boost::asio::awaitable<void> shutdown() { co_await tasks_.shutdown(); }

 private:
  boost::asio::any_io_executor executor_;
  runtime::TaskGroup tasks_;
};

}  // namespace tarnwick::dispatch
