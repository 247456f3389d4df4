#include "dispatch/single_instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::dispatch {
namespace {

namespace fs = std::filesystem;

struct Activations {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::vector<std::string>, std::string>> seen;
  SingleInstance::Activate callback() {
    return [this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mutex);
      seen.emplace_back(std::move(args), std::move(cwd));
      changed.notify_all();
    };
  }
};

TEST(SingleInstance, ASecondLaunchHandsOverAndTheFirstIsActivated) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  const fs::path socket = dir / "si.sock";
  Activations activations;
  auto first = SingleInstance::acquire(socket, {"tarnwick"}, "/", activations.callback());
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
  struct stat info;
  ASSERT_EQ(::stat(socket.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto second = SingleInstance::acquire(socket, {"tarnwick", "--ignored"}, "/somewhere", nullptr);
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*second));
  // The callback ran before the hand-over was confirmed.
  std::lock_guard lock(activations.mutex);
  ASSERT_EQ(activations.seen.size(), 1u);
  EXPECT_EQ(activations.seen[0].first, (std::vector<std::string>{"tarnwick", "--ignored"}));
  EXPECT_EQ(activations.seen[0].second, "/somewhere");
}

TEST(SingleInstance, AStaleSocketIsTakenOverAndReleasingRemovesIt) {
  test::TempDir dir;
  const fs::path socket = dir / "si.sock";
  {
    // A socket file nobody listens on, as a crashed instance leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  auto taken = SingleInstance::acquire(socket, {}, "/", nullptr);
  ASSERT_TRUE(taken);
  auto& instance = std::get<std::unique_ptr<SingleInstance>>(*taken);
  instance->release();
  EXPECT_FALSE(fs::exists(socket));
  // Released before a restart: the restarted program becomes the instance.
  auto again = SingleInstance::acquire(socket, {}, "/", nullptr);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*again));
}

TEST(SingleInstance, TheSocketLivesOnlyInAPrivateDirectory) {
  test::TempDir dir;
  test::ScopedEnv env;
  ::chmod(dir.path().c_str(), 0700);
  env.set("XDG_RUNTIME_DIR", dir.path().string());
  EXPECT_EQ(single_instance_socket_path().value(), dir / "io_app_tarnwick_si.sock");
  // A runtime directory others may enter is not used.
  ::chmod(dir.path().c_str(), 0755);
  auto fallback = single_instance_socket_path();
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->parent_path(), fs::path("/tmp") / ("tarnwick-" + std::to_string(::getuid())));
  struct stat info;
  ASSERT_EQ(::lstat(fallback->parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace tarnwick::dispatch
