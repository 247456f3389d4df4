#include "platform/pipe.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/os_error.hpp"

namespace asio = boost::asio;

namespace tarnwick::platform {

namespace detail {

struct PipeEnd {
  explicit PipeEnd(asio::any_io_executor executor) : descriptor(std::move(executor)) {}
  asio::posix::stream_descriptor descriptor;
};

}  // namespace detail

namespace {

CoreError asio_error(const boost::system::error_code& error) {
  return CoreError::io_error(IoFailure(std::error_code(error.value(), std::system_category())));
}

// A cancelled wait throws, as every other wait of the runtime does.
void throw_if_aborted(const boost::system::error_code& error) {
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
}

// write(2) with SIGPIPE held back for this thread: a pipe whose reader is
// gone must be an EPIPE value here, not the end of the program. A SIGPIPE
// that was already pending for another reason is left pending.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  ssize_t written = ::write(fd, data, size);
  const int saved = errno;
  if (written < 0 && saved == EPIPE && !was_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return written;
}

}  // namespace

Result<PipeFds> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno, "pipe"));
  // A parent started with a standard stream closed hands out 0 to 2 again;
  // such a number would collide with the child's own standard streams.
  for (int& fd : fds) {
    if (fd > 2) continue;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(fd);
    fd = moved;
    if (moved < 0) {
      for (int other : fds) {
        if (other >= 0) ::close(other);
      }
      return std::unexpected(os_error(saved, "pipe"));
    }
  }
  return PipeFds{fds[0], fds[1]};
}

namespace detail {

PipeHandle::PipeHandle(std::unique_ptr<PipeEnd> end) : end_(std::move(end)) {}
PipeHandle::PipeHandle(PipeHandle&&) noexcept = default;
PipeHandle& PipeHandle::operator=(PipeHandle&&) noexcept = default;
PipeHandle::~PipeHandle() = default;

Result<std::unique_ptr<PipeEnd>> PipeHandle::watch(asio::any_io_executor executor, int fd) {
  auto end = std::make_unique<PipeEnd>(std::move(executor));
  boost::system::error_code error;
  end->descriptor.assign(fd, error);
  if (!error) end->descriptor.non_blocking(true, error);
  if (error) {
    if (end->descriptor.is_open()) {
      boost::system::error_code ignored;
      end->descriptor.close(ignored);
    } else {
      ::close(fd);
    }
    return std::unexpected(asio_error(error));
  }
  return end;
}

bool PipeHandle::is_open() const { return end_ && end_->descriptor.is_open(); }

void PipeHandle::close() {
  if (!end_) return;
  boost::system::error_code ignored;
  end_->descriptor.close(ignored);
}

}  // namespace detail

Result<PipeReader> PipeReader::adopt(asio::any_io_executor executor, int fd) {
  auto end = watch(std::move(executor), fd);
  if (!end) return std::unexpected(std::move(end.error()));
  return PipeReader(std::move(*end));
}

asio::awaitable<Result<std::size_t>> PipeReader::read_some(std::span<char> buffer) {
  if (!is_open()) co_return std::size_t{0};
  auto [error, count] = co_await end_->descriptor.async_read_some(
      asio::buffer(buffer.data(), buffer.size()), asio::as_tuple(asio::use_awaitable));
  throw_if_aborted(error);
  if (error == asio::error::eof) co_return std::size_t{0};
  if (error) co_return std::unexpected(asio_error(error));
  co_return count;
}

Result<PipeWriter> PipeWriter::adopt(asio::any_io_executor executor, int fd) {
  auto end = watch(std::move(executor), fd);
  if (!end) return std::unexpected(std::move(end.error()));
  return PipeWriter(std::move(*end));
}

asio::awaitable<Result<void>> PipeWriter::write_all(std::span<const char> bytes) {
  // Asio's own write would raise SIGPIPE on a closed pipe, so the writing is
  // ours and Asio only tells when the pipe has room again.
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (!is_open()) co_return std::unexpected(os_error(EBADF, "write"));
    const ssize_t written =
        write_without_sigpipe(end_->descriptor.native_handle(), bytes.data() + done,
                              bytes.size() - done);
    if (written >= 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(os_error(errno));
    auto [error] = co_await end_->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                                        asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(error);
    if (error) co_return std::unexpected(asio_error(error));
  }
  co_return Result<void>{};
}

}  // namespace tarnwick::platform
