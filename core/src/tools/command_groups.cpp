#include "tools/command_groups.hpp"

#include <signal.h>

#include <mutex>
#include <set>

#include "platform/process.hpp"

namespace tarnwick::tools {
namespace {

struct Registry {
  std::mutex mutex;
  // A multiset: a run unregisters only after its child is reaped, and by then
  // a new run may already have been given the same id.
  std::multiset<pid_t> groups;
};

// Never destroyed: the exit path may run during static destruction.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

}  // namespace

void kill_running_command_groups() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (pid_t group : r.groups) (void)platform::signal_process_group(group, SIGKILL);
}

std::vector<pid_t> running_command_groups_for_testing() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return {r.groups.begin(), r.groups.end()};
}

CommandGroupGuard::~CommandGroupGuard() {
  if (!armed_) return;
  kill();
  disarm();
}

void CommandGroupGuard::arm(pid_t group) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.groups.insert(group);
  }
  group_ = group;
  armed_ = true;
}

void CommandGroupGuard::kill() const {
  if (armed_ && group_ > 0) (void)platform::signal_process_group(group_, SIGKILL);
}

void CommandGroupGuard::disarm() {
  if (!armed_) return;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.groups.erase(r.groups.find(group_));
  }
  armed_ = false;
}

}  // namespace tarnwick::tools
