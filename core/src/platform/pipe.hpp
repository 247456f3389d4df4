// PipeReader and PipeWriter: our end of a pipe to a child process, read and
// written asynchronously on the runtime's io_context.
//
// Each owns one descriptor, close-on-exec and non-blocking, and closes it when
// destroyed or on `close()`.
//
// Failures are values: a read or write error is `IoError` wrapping the
// operating system's error. A write to a pipe whose reader is gone fails with
// EPIPE and never raises SIGPIPE in this process (the signal is held and
// discarded for that one write), so no global signal setting is needed.
//
// Cancellation: a read or a write honours its coroutine's cancellation slot
// and then throws operation_aborted, as every wait in the runtime does. A
// cancelled read has taken nothing from the pipe; a cancelled write may have
// written part of its bytes (the count is lost with it), so a cancelled
// writer should close the pipe rather than write again.
//
// Thread safety: one coroutine at a time per object, on the object's strand
// or the awaiting coroutine's own; a reader and a writer are independent.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "errors/core_error.hpp"

namespace tarnwick::platform {

namespace detail {
struct PipeEnd;

// What both ends share: one owned descriptor, watched on an executor.
class PipeHandle {
 public:
  PipeHandle(PipeHandle&&) noexcept;
  PipeHandle& operator=(PipeHandle&&) noexcept;
  ~PipeHandle();

  bool is_open() const;
  // Closes our end now; a pending read or write ends with operation_aborted.
  void close();

 protected:
  explicit PipeHandle(std::unique_ptr<PipeEnd> end);
  // Takes `fd` and makes it non-blocking. Fails (and closes `fd`) only when
  // the io_context cannot watch it.
  static Result<std::unique_ptr<PipeEnd>> watch(boost::asio::any_io_executor executor, int fd);
  std::unique_ptr<PipeEnd> end_;
};
}  // namespace detail

// The read end: closing it makes a child that writes again get a broken pipe.
class PipeReader : public detail::PipeHandle {
 public:
  // Takes `fd`, the read end of a pipe.
  static Result<PipeReader> adopt(boost::asio::any_io_executor executor, int fd);

  // Reads what is there, up to `buffer.size()` bytes, waiting until at least
  // one byte or the end arrives: 0 means end of file (or a closed reader).
  // `buffer` must stay valid until the read completes.
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> buffer);

 private:
  using PipeHandle::PipeHandle;
};

// The write end: closing it gives the child end of file once it has read the
// rest.
class PipeWriter : public detail::PipeHandle {
 public:
  // Takes `fd`, the write end of a pipe.
  static Result<PipeWriter> adopt(boost::asio::any_io_executor executor, int fd);

  // Writes every byte, waiting while the pipe is full. EPIPE when the reader
  // is gone. `bytes` must stay valid until the write completes.
  boost::asio::awaitable<Result<void>> write_all(std::span<const char> bytes);

 private:
  using PipeHandle::PipeHandle;
};

// The two ends of a new pipe, both close-on-exec and numbered 3 or above (so
// that they can never be mistaken for a standard stream when a child's
// descriptors are arranged). Neither end is non-blocking yet: the end handed
// to a child must block; `adopt` makes ours non-blocking.
struct PipeFds {
  int read_fd = -1;
  int write_fd = -1;
};
Result<PipeFds> open_pipe();

}  // namespace tarnwick::platform
