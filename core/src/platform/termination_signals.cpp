/*
 * Turns a termination signal into ordinary thread work through a pipe. The handler writes the
 * signal's number as one byte; the detached thread blocked in watch() reads it, runs the hook and
 * ends the process. The pipe and g_wake_write must be ready before the first handler is installed.
 */
#include "platform/termination_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace tarnwick::platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

int g_wake_write = -1;

// Only async-signal-safe calls here: the signal's number goes to the thread
// that does the work.
extern "C" void on_termination_signal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] ssize_t ignored = ::write(g_wake_write, &number, 1);
  errno = saved;
}

void watch(int wake_read, void (*hook)()) {
  unsigned char number = 0;
  for (;;) {
    const ssize_t got = ::read(wake_read, &number, 1);
    if (got == 1) break;
    if (got < 0 && errno == EINTR) continue;
    return;
  }
  hook();
  // Die of the signal itself, so that whoever waits for the program sees it.
  const int signal = number;
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  // The thread inherits its creator's signal mask, and a blocked signal would stay pending in
  // raise instead of ending the program.
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  // Reached only if raise returns; SIGTERM (15) then gives exit code 143.
  _exit(128 + signal);
}

}  // namespace

void run_before_termination(void (*hook)()) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  g_wake_write = fds[1];
  std::thread(watch, fds[0], hook).detach();
  for (int signal : kSignals) {
    struct sigaction previous {};
    ::sigaction(signal, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace tarnwick::platform
