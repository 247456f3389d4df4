/*
 * Starts a child with posix_spawn and talks to it over two pipes, one line at a time. The parent
 * keeps one end of each pipe, and closing the input is how it tells the child to finish. A child
 * is reaped once, by stop() or by the destructor.
 */
#include "prompt_turn/spawned.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "support/paths.hpp"

extern char** environ;

namespace tarnwick::prompt_turn::test {

Spawned::Spawned(const std::filesystem::path& program, const std::vector<std::string>& args) {
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps these descriptors out of children started later; a copy of the write end
  // there would hold off this child's end of input. The dup2 copies on 0 and 1 do not inherit the
  // flag.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  std::vector<std::string> owned{program.string()};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of owned, which must not change until the spawn.
  for (std::string& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int spawned = ::posix_spawn(&pid_, owned[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  if (spawned != 0) {
    ::close(in_);
    ::close(out_);
    throw std::runtime_error("posix_spawn " + program.string());
  }
}

Spawned::~Spawned() {
  if (!reaped_) stop(SIGKILL);
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

void Spawned::write_line(const std::string& line) {
  const std::string bytes = line + "\n";
  (void)!::write(in_, bytes.data(), bytes.size());
}

void Spawned::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::string Spawned::read_line() {
  while (true) {
    if (auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    char buffer[512];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // At end of output an unfinished last line is returned once, then empty strings.
    if (n <= 0) return std::exchange(buffered_, {});
    buffered_.append(buffer, static_cast<std::size_t>(n));
  }
}

int Spawned::stop(int signal) {
  if (reaped_) return 0;
  if (signal != 0) ::kill(pid_, signal);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

std::filesystem::path helper_program(const char* name) {
  return ::tarnwick::test::binary_dir() / "tests/prompt_turn" / name;
}

}  // namespace tarnwick::prompt_turn::test
