// A real forward HTTP proxy for proxy tests: Debian's tinyproxy, started as a
// child process on a free loopback port with a generated configuration, and
// stopped when the object goes. It adds a "Via" header to plain requests and
// logs every CONNECT, so a test can tell that traffic went through it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"

namespace tarnwick::test {

class TinyProxy {
 public:
  static constexpr const char* kBinary = "/usr/bin/tinyproxy";

  // nullptr when tinyproxy is not installed or does not come up; `why` then
  // says which, for GTEST_SKIP.
  static std::unique_ptr<TinyProxy> start(std::string& why);
  ~TinyProxy();

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What tinyproxy has logged so far (requests and CONNECT lines).
  std::string log() const;

 private:
  TinyProxy() = default;
  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tarnwick::test
