/*
 * Every change first records the variable's prior value in a list that the destructor replays
 * backwards.
 */
#include "support/scoped_env.hpp"

#include <cstdlib>

namespace tarnwick::test {

ScopedEnv::~ScopedEnv() {
  // Newest first, so the oldest value wins: after A=1 is set to 2, then 3, this restores 2, then
  // 1.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  // Copied because a later setenv may invalidate the pointer; nullopt keeps unset apart from
  // empty.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

ScopedEnv& ScopedEnv::clear_proxies() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    // A name already absent is recorded too, and is unset again on restore.
    unset(name);
  }
  return *this;
}

}  // namespace tarnwick::test
