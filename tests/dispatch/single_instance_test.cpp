#include "dispatch/single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/collected.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::dispatch {
namespace {

namespace fs = std::filesystem;

using Activation = std::pair<std::vector<std::string>, std::string>;

struct Activations {
  test::Collected<Activation> seen;
  SingleInstance::Activate callback() {
    return [this](std::vector<std::string> args, std::string cwd) { seen.add({std::move(args), std::move(cwd)}); };
  }
};

// A private directory for the socket, as the program picks one.
struct SocketDir {
  SocketDir() { ::chmod(dir.path().c_str(), 0700); }
  test::TempDir dir;
  fs::path socket = dir / "si.sock";
};

platform::UniqueFd connect_to(const fs::path& socket) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// Whether the listener has closed its end of `fd` (waits at most `limit_ms`).
bool closed_by_listener(int fd, int limit_ms) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, limit_ms) <= 0) return false;
  // A listener that hangs up on bytes it has not read resets the connection.
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(SingleInstance, ASecondLaunchHandsOverAndTheFirstIsActivated) {
  SocketDir dir;
  Activations activations;
  auto first = SingleInstance::acquire(dir.socket, {"tarnwick"}, "/", activations.callback());
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
  struct stat info;
  ASSERT_EQ(::stat(dir.socket.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto second = SingleInstance::acquire(dir.socket, {"tarnwick", "--ignored"}, "/somewhere", nullptr);
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*second));
  // The callback ran before the hand-over was confirmed.
  EXPECT_EQ(activations.seen.items(), (std::vector<Activation>{{{"tarnwick", "--ignored"}, "/somewhere"}}));
}

// A connection that never sends its line, or sends more than a line may be,
// holds up no launch after it: the launch is handed over while the silent
// one is still connected, and the silent one is dropped in the end.
TEST(SingleInstance, AClientThatStaysSilentOrSendsTooMuchHoldsUpNoLaterLaunch) {
  for (bool overlong : {false, true}) {
    SCOPED_TRACE(overlong ? "an over-long line" : "a silent client");
    SocketDir dir;
    Activations activations;
    auto first = SingleInstance::acquire(dir.socket, {"tarnwick"}, "/", activations.callback());
    ASSERT_TRUE(first);
    platform::UniqueFd bad = connect_to(dir.socket);
    ASSERT_TRUE(bad.valid());
    // Without a newline, until the listener hangs up (or the test does, on
    // its way out, so that the writer ends whatever the listener did).
    std::jthread writer;
    struct HangUp {
      int fd;
      ~HangUp() { ::shutdown(fd, SHUT_RDWR); }
    } hang_up{bad.get()};
    if (overlong) {
      writer = std::jthread([fd = bad.get()] {
        const std::string chunk(64 * 1024, 'x');
        for (int i = 0; i < 64; ++i)
          if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
      });
    }

    auto later = SingleInstance::acquire(dir.socket, {"tarnwick", "later"}, "/later", nullptr);
    ASSERT_TRUE(later);
    EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*later));
    EXPECT_EQ(activations.seen.wait_for(1, "the later launch's activation"),
              (std::vector<Activation>{{{"tarnwick", "later"}, "/later"}}));
    if (!overlong) {
      EXPECT_FALSE(closed_by_listener(bad.get(), 0)) << "the launch waited for the silent client to go";
    }
    EXPECT_TRUE(closed_by_listener(bad.get(), 60'000)) << "waited 60 s for the listener to drop the bad client";
  }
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
  test::TempDir runtime_dir, temp_root;
  test::ScopedEnv env;
  ::chmod(runtime_dir.path().c_str(), 0700);
  env.set("XDG_RUNTIME_DIR", runtime_dir.path().string());
  EXPECT_EQ(single_instance_socket_path(temp_root.path()).value(), runtime_dir / "io_app_tarnwick_si.sock");

  // A runtime directory others may enter is not used: the fallback is made, 0700.
  ::chmod(runtime_dir.path().c_str(), 0755);
  const fs::path fallback = temp_root / ("tarnwick-" + std::to_string(::getuid()));
  EXPECT_EQ(single_instance_socket_path(temp_root.path()).value(), fallback / "io_app_tarnwick_si.sock");
  struct stat info;
  ASSERT_EQ(::lstat(fallback.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A fallback somebody else could have prepared is refused.
  fs::remove(fallback);
  fs::create_directory(fallback);
  ::chmod(fallback.c_str(), 0755);
  EXPECT_EQ(single_instance_socket_path(temp_root.path()).error(),
            fallback.native() + " is not a private directory of this user");
  fs::remove(fallback);
  const fs::path elsewhere = temp_root / "elsewhere";
  fs::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  fs::create_directory_symlink(elsewhere, fallback);
  EXPECT_EQ(single_instance_socket_path(temp_root.path()).error(),
            fallback.native() + " is not a private directory of this user");
}

}  // namespace
}  // namespace tarnwick::dispatch
