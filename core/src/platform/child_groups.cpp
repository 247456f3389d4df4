#include "platform/child_groups.hpp"

#include <signal.h>

#include <set>

namespace tarnwick::platform {
namespace {

struct Registry {
  std::mutex mutex;
  // A multiset, so that a removal never takes a second registration of the
  // same id with it.
  std::multiset<pid_t> groups;
};

// Never destroyed: the exit path may run during static destruction.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

}  // namespace

void kill_child_groups() {
  auto lock = detail::lock_child_groups();
  for (pid_t group : registry().groups) ::killpg(group, SIGKILL);
}

std::vector<pid_t> child_groups_for_testing() {
  auto lock = detail::lock_child_groups();
  return {registry().groups.begin(), registry().groups.end()};
}

namespace detail {

std::unique_lock<std::mutex> lock_child_groups() { return std::unique_lock(registry().mutex); }

void add_child_group_locked(pid_t group) { registry().groups.insert(group); }

void remove_child_group_locked(pid_t group) {
  auto& groups = registry().groups;
  if (auto it = groups.find(group); it != groups.end()) groups.erase(it);
}

}  // namespace detail

}  // namespace tarnwick::platform
