/*
 * Checks that the temporary directory is taken from TMPDIR, with /tmp as the fallback outside
 * Apple platforms, and that the host name is the one gethostname reports.
 */
#include "platform/host_env.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tarnwick::platform {
namespace {

// Sets or unsets TMPDIR for one scope and puts the old value back.
class TmpdirOverride {
 public:
  explicit TmpdirOverride(const char* value) {
    // Copied, because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    if (value) {
      setenv("TMPDIR", value, 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  ~TmpdirOverride() {
    if (old_) {
      setenv("TMPDIR", old_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  // Empty when TMPDIR was not set, which differs from set to an empty text.
  std::optional<std::string> old_;
};

TEST(HostEnv, TempDirIsTmpdirWhenSetAndNotEmpty) {
  {
    TmpdirOverride env("/var/tmp/tarnwick-test");
    EXPECT_EQ(temp_dir(), "/var/tmp/tarnwick-test");
  }
#if !defined(__APPLE__)
  {
    TmpdirOverride env("");
    EXPECT_EQ(temp_dir(), "/tmp");
  }
  {
    TmpdirOverride env(nullptr);
    EXPECT_EQ(temp_dir(), "/tmp");
  }
#endif
}

TEST(HostEnv, HostNameIsTheSystemsName) {
  char expected[256] = {};
  // One byte is held back so that the text always ends in a zero.
  ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
  EXPECT_EQ(host_name(), std::string(expected));
}

}  // namespace
}  // namespace tarnwick::platform
