// Runs test code in a forked child process, for what one process cannot show
// alone: the once-per-process host identity, a lease seen by another pid, a
// writer killed mid-append.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace tarnwick::test {

struct ChildOutcome {
  std::string output;  // what the child reported
  int status = 0;      // as waitpid reports it
};

// Forks; the child runs `body`, writes its result to the parent and exits at
// once (no destructors, no test framework teardown). Waits for it.
ChildOutcome run_in_child(const std::function<std::string()>& body);

// A forked child that reports through a pipe while it runs.
class Child {
 public:
  // The child runs `body(report_fd)` and exits.
  explicit Child(const std::function<void(int report_fd)>& body);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  int report_fd() const { return read_fd_; }
  // Sends `signal` (if still running) and reaps the child; returns its status.
  int stop(int signal);

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Writes all of `bytes` to `fd`; for children's reports.
void write_report(int fd, const std::string& bytes);

}  // namespace tarnwick::test
