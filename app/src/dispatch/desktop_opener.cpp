/*
 * Starts xdg-open as a child process and leaves the wait for its exit to a background task, so
 * open returns once the spawn has succeeded or failed.
 */
#include "dispatch/desktop_opener.hpp"

#include "platform/process.hpp"

namespace tarnwick::dispatch {
namespace {

// The child moves into the coroutine's frame and lives there until the wait ends; its result is
// dropped.
boost::asio::awaitable<void> reap(platform::ChildProcess child) { (void)co_await child.wait(); }

}  // namespace

DesktopOpener::DesktopOpener(boost::asio::any_io_executor executor) : executor_(executor), tasks_(executor) {}

std::expected<void, std::string> DesktopOpener::open(const std::string& url) {
  platform::SpawnOptions options;
  options.program = "xdg-open";
  options.args = {url};
  options.stdout_mode = platform::Stdio::null;
  options.stderr_mode = platform::Stdio::null;
  auto child = platform::ChildProcess::spawn(executor_, std::move(options));
  if (!child) return std::unexpected(child.error().display());
  tasks_.spawn(reap(std::move(*child)));
  return {};
}

}  // namespace tarnwick::dispatch
