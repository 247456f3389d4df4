/*
 * Starts a child through posix_spawnp with its standard input and output wired as asked, talks to
 * it over blocking pipes and collects its exit status and resource usage once. A failed start
 * leaves pid_ at -1, and wait() then returns the default figures with ok false. wait() closes both
 * pipe ends before it blocks, so output still wanted has to be read first.
 */
#include "measured_child.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

extern char** environ;

namespace tarnwick::bench {

namespace {

// The pointers lead into `words`, which must stay alive and unchanged while they are used;
// exec-style arrays end with a null pointer.
std::vector<char*> pointers_to(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (auto& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

MeasuredChild::MeasuredChild(std::vector<std::string> args, Stdio in, Stdio out,
                             const std::vector<std::string>* env) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps the raw pipe ends out of the child, where a spare write end of its own input
  // would hide end of input from it; the copies made by dup2 stay open.
  if ((in == Stdio::pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (out == Stdio::pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0)) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) close_fd(fd);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in == Stdio::pipe) posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  if (in == Stdio::null) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out == Stdio::pipe) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  if (out == Stdio::null) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  auto argv = pointers_to(args);
  std::vector<std::string> env_copy = env != nullptr ? *env : std::vector<std::string>{};
  auto envp = pointers_to(env_copy);
  char** environment = env != nullptr ? envp.data() : environ;
  const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  // With the child's ends closed here, read_all() sees end of output once the child's side has
  // closed.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  input_ = in_pipe[1];
  output_ = out_pipe[0];
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0].c_str());
    pid_ = -1;
    close_fd(input_);
    close_fd(output_);
  }
}

MeasuredChild::~MeasuredChild() { wait(); }

bool MeasuredChild::write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(input_, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one byte at a time so that nothing after the line break is consumed and a later read
// starts exactly there.
std::string MeasuredChild::read_line() {
  std::string line;
  char c;
  while (::read(output_, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::string MeasuredChild::read_all() {
  std::string text;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(output_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

void MeasuredChild::close_input() { close_fd(input_); }

ChildUsage MeasuredChild::wait() {
  if (waited_ || pid_ <= 0) return usage_;
  waited_ = true;
  // A child that serves until end of input would never exit if this came after wait4.
  close_fd(input_);
  close_fd(output_);
  int status = 0;
  rusage usage{};
  if (::wait4(pid_, &status, 0, &usage) != pid_) return usage_;
  usage_.cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  usage_.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  usage_.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return usage_;
}

// Blocks until the server prints its line or ends its output.
ServerProcess::ServerProcess(const std::string& what)
    : child_({std::filesystem::read_symlink("/proc/self/exe").string(), "--serve", what}, Stdio::pipe, Stdio::pipe) {
  if (child_.started()) ready_line_ = child_.read_line();
}

}  // namespace tarnwick::bench
