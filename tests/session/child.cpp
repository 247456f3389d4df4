/*
 * Forks a child that reports through a pipe, which run_in_child reads to end of file before
 * reaping. The parent drops its copy of the write end, since end of file would otherwise never
 * come. reaped_ makes sure the pid is collected once.
 */
#include "session/child.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tarnwick::test {

void write_report(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Other failures end the report silently; the reader just gets fewer bytes.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

Child::Child(const std::function<void(int)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  read_fd_ = fds[0];
}

Child::~Child() {
  if (!reaped_) stop(SIGKILL);
  ::close(read_fd_);
}

int Child::stop(int signal) {
  // Once reaped, the pid may belong to another process, so a second call sends nothing and returns
  // the stored status.
  if (!reaped_) {
    ::kill(pid_, signal);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return status_;
}

ChildOutcome run_in_child(const std::function<std::string()>& body) {
  Child child([&](int fd) { write_report(fd, body()); });
  ChildOutcome outcome;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(child.report_fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outcome.output.append(buffer, static_cast<std::size_t>(n));
  }
  // The pipe closed: the child has exited, so no signal is sent.
  outcome.status = child.stop(0);
  return outcome;
}

}  // namespace tarnwick::test
