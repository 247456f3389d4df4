/*
 * Reads process state from /proc and builds waits on top of it. find_process parses one stat file,
 * scan_processes applies it to each numeric entry, and the filters for children and groups work on
 * that scan. The wait functions repeat such a query until it holds or time runs out. Nothing here
 * reaps a process, so a zombie child keeps wait_until_no_children waiting until other code
 * collects it.
 */
#include "support/process_table.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tarnwick::test {

std::optional<ProcessEntry> find_process(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The command name sits in parentheses and may hold anything, spaces too.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Searching for the last parenthesis copes with names that contain one: "42 (a (b) c) S 7 42"
  // leaves " S 7 42", which gives state S, parent 7 and group 42.
  std::istringstream rest(line.substr(close + 1));
  ProcessEntry entry;
  entry.pid = pid;
  rest >> entry.state >> entry.parent >> entry.group;
  if (!rest) return std::nullopt;
  return entry;
}

std::vector<ProcessEntry> scan_processes() {
  std::vector<ProcessEntry> entries;
  std::error_code error;
  // With the error code passed in, a /proc that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& item : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = item.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto entry = find_process(static_cast<pid_t>(std::stol(name)))) entries.push_back(*entry);
  }
  return entries;
}

std::vector<ProcessEntry> children_of_this_process() {
  std::vector<ProcessEntry> children;
  for (const auto& entry : scan_processes()) {
    if (entry.parent == ::getpid()) children.push_back(entry);
  }
  return children;
}

std::vector<ProcessEntry> living_members_of_group(pid_t group) {
  std::vector<ProcessEntry> members;
  for (const auto& entry : scan_processes()) {
    if (entry.group == group && entry.state != 'Z' && entry.state != 'X') members.push_back(entry);
  }
  return members;
}

namespace {
// Tests the condition before the deadline, so a limit of zero still checks once, and a sleep that
// overruns the deadline is followed by a last check.
template <typename Done>
bool poll_until(std::chrono::milliseconds limit, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
}  // namespace

bool wait_until_no_children(std::chrono::milliseconds limit) {
  return poll_until(limit, [] { return children_of_this_process().empty(); });
}

bool wait_until_group_gone(pid_t group, std::chrono::milliseconds limit) {
  return poll_until(limit, [group] { return living_members_of_group(group).empty(); });
}

bool wait_until_dead(pid_t pid, std::chrono::milliseconds limit) {
  return poll_until(limit, [pid] {
    auto entry = find_process(pid);
    // A zombie has finished running and only waits for its parent to collect it, so it counts as
    // dead.
    return !entry || entry->state == 'Z' || entry->state == 'X';
  });
}

}  // namespace tarnwick::test
