#include "dispatch/history_watcher.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection/event_sink.hpp"
#include "dispatch/first_run.hpp"
#include "errors/error_source.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/channel.hpp"
#include "runtime/race.hpp"
#include "runtime/task_group.hpp"

namespace tarnwick::dispatch {
namespace {

namespace asio = boost::asio;

// Every change of an entry directly in the directory; opening, reading and
// closing (even after a write) are access, not change.
constexpr std::uint32_t kChangeMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// inotify_event without its trailing name.
struct EventHead {
  int wd;
  std::uint32_t mask, cookie, len;
};
static_assert(sizeof(EventHead) == sizeof(inotify_event));

}  // namespace

struct HistoryWatcher::Impl {
  explicit Impl(asio::any_io_executor executor) : tasks(std::move(executor)) {}
  runtime::TaskGroup tasks;
  // A second descriptor of the reader's inotify instance: watches belong to
  // the instance, so this one changes what the reader sees.
  platform::UniqueFd control;
  std::mutex mutex;
  int watched = -1;  // under mutex
};

namespace {

// Owns the inotify descriptor: it closes when the task ends.
asio::awaitable<void> read_changes(asio::posix::stream_descriptor descriptor, runtime::Sender<bool> changes,
                                   std::function<void(std::string_view)> on_change) {
  alignas(inotify_event) std::array<char, 64 * 1024> buffer;
  for (;;) {
    boost::system::error_code error;
    std::size_t size =
        co_await descriptor.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
        if (error == asio::error::interrupted || error == asio::error::try_again) continue;
    if (error) co_return;
    for (std::size_t offset = 0; offset + sizeof(inotify_event) <= size;) {
      EventHead event;
      std::memcpy(&event, buffer.data() + offset, sizeof event);
      std::string_view name(buffer.data() + offset + sizeof event, event.len);
      name = name.substr(0, name.find('\0'));
      offset += sizeof event + event.len;
      if ((event.mask & kChangeMask) == 0) continue;  // IN_IGNORED, IN_Q_OVERFLOW carry no change of their own
      if (on_change) on_change(name);
      changes.send(true);
    }
  }
}

asio::awaitable<void> quiet_period(runtime::Receiver<bool> changes, EventSink& sink, runtime::Clock clock) {
  for (;;) {
    if (!co_await changes.recv()) co_return;
    for (;;) {
      auto next = co_await runtime::with_timeout(clock, kHistoryQuietPeriod, changes.recv());
      if (!next) break;          // 400 ms without a change: the burst is over
      if (!*next) co_return;     // closed in the middle of a burst: nothing is sent
    }
    sink.emit("sessions:changed", "\"embedded\"");
  }
}

}  // namespace

std::expected<std::unique_ptr<HistoryWatcher>, std::string> HistoryWatcher::start(
    asio::any_io_executor executor, std::filesystem::path dir, EventSink& sink, Options options) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(IoFailure::last().display());
  asio::posix::stream_descriptor descriptor(executor, fd);
  auto impl = std::make_unique<Impl>(executor);
  impl->control = platform::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!impl->control.valid()) return std::unexpected(IoFailure::last().display());
  std::unique_ptr<HistoryWatcher> watcher(new HistoryWatcher(std::move(impl)));
  if (auto watched = watcher->watch(dir); !watched) return std::unexpected(std::move(watched.error()));
  auto [sender, receiver] = runtime::unbounded_channel<bool>();
  watcher->impl_->tasks.spawn(read_changes(std::move(descriptor), std::move(sender), std::move(options.on_change)));
  watcher->impl_->tasks.spawn(quiet_period(std::move(receiver), sink, options.clock));
  return watcher;
}

std::expected<void, std::string> HistoryWatcher::watch(const std::filesystem::path& dir) {
  if (auto made = create_private_dirs(dir); !made) return std::unexpected(made.error());
  std::lock_guard lock(impl_->mutex);
  const int added = ::inotify_add_watch(impl_->control.get(), dir.c_str(), kChangeMask | IN_ONLYDIR);
  if (added < 0) return std::unexpected(IoFailure::last().display());
  // The same directory comes back under the watch it already has.
  if (impl_->watched >= 0 && impl_->watched != added) ::inotify_rm_watch(impl_->control.get(), impl_->watched);
  impl_->watched = added;
  return {};
}

HistoryWatcher::HistoryWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HistoryWatcher::~HistoryWatcher() {
  if (impl_) impl_->tasks.cancel();
}

asio::awaitable<void> HistoryWatcher::shutdown() { co_await impl_->tasks.shutdown(); }

}  // namespace tarnwick::dispatch
