// Sets or unsets environment variables for the life of the object and puts
// the old values back afterwards. Not thread-safe: use it before the threads
// that read the environment start their work.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);
  // Unsets every proxy variable in both spellings, so that loopback requests
  // of a test never leave through a proxy of the machine's environment.
  ScopedEnv& clear_proxies();

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tarnwick::test
