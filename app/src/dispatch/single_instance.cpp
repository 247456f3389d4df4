#include "dispatch/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors/error_source.hpp"
#include "json/json.hpp"

namespace tarnwick::dispatch {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kSocketName = "io_app_tarnwick_si.sock";
constexpr std::size_t kMaxMessage = 256 * 1024;
constexpr int kIoTimeoutMs = 2000;
// A launch writes its line as soon as it has connected; one that has not
// sent a whole line by then (silent, trickling, over-long) is dropped. Clients
// are served side by side, so none of them holds up a later launch meanwhile.
constexpr auto kClientDeadline = std::chrono::seconds(5);
// More waiting at once drops the oldest: the newest is the likeliest launch.
constexpr std::size_t kMaxClients = 16;

std::string system_text(int code) { return IoFailure(std::error_code(code, std::system_category())).display(); }

// A directory only we can enter: ours, not a link, no group or other bits.
bool private_dir(const fs::path& dir) {
  struct stat info;
  return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
         (info.st_mode & 077) == 0;
}

std::expected<sockaddr_un, std::string> address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return std::unexpected("socket path too long: " + path.native());
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

bool peer_is_us(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == ::getuid();
}

// Waits for `events` on `fd`; false on time-out or error.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  int ready;
  do ready = ::poll(&entry, 1, timeout_ms);
  while (ready < 0 && errno == EINTR);
  return ready > 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT, kIoTimeoutMs)) return false;
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line (without its "\n"); none on time-out, error or an over-long line.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char buffer[4096];
  while (line.size() <= kMaxMessage) {
    if (!wait_for(fd, POLLIN, kIoTimeoutMs)) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(n));
    if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
  return std::nullopt;
}

platform::UniqueFd new_socket() {
  return platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

}  // namespace

std::expected<fs::path, std::string> single_instance_socket_path(const fs::path& temp_root) {
  if (const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
      runtime_dir && fs::path(runtime_dir).is_absolute() && private_dir(runtime_dir))
    return fs::path(runtime_dir) / kSocketName;
  fs::path dir = temp_root / fmt::format("tarnwick-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_text(errno));
  if (!private_dir(dir)) return std::unexpected(fmt::format("{} is not a private directory of this user", dir.native()));
  return dir / kSocketName;
}

std::expected<SingleInstance::Outcome, std::string> SingleInstance::acquire(const fs::path& socket_path,
                                                                            std::vector<std::string> args,
                                                                            std::string cwd, Activate on_activate) {
  auto address = address_of(socket_path);
  if (!address) return std::unexpected(address.error());
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Somebody listening: hand over, if it is one of ours.
    platform::UniqueFd client = new_socket();
    if (!client.valid()) return std::unexpected(system_text(errno));
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      if (!peer_is_us(client.get()))
        return std::unexpected(fmt::format("{} is held by another user", socket_path.native()));
      nlohmann::ordered_json message = {{"args", args}, {"cwd", cwd}};
      std::string line = json::write(message) + "\n";
      // The answer only confirms; a busy first instance still got the launch.
      if (write_all(client.get(), line)) (void)read_line(client.get());
      return Outcome(HandedOver{});
    }
    const int connect_error = errno;
    if (connect_error == ECONNREFUSED) {
      // A socket file without a listener: left by an instance that died.
      struct stat info;
      if (::lstat(socket_path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::getuid())
        ::unlink(socket_path.c_str());
    } else if (connect_error != ENOENT) {
      return std::unexpected(system_text(connect_error));
    }
    platform::UniqueFd listener = new_socket();
    if (!listener.valid()) return std::unexpected(system_text(errno));
    const mode_t old_mask = ::umask(0177);
    const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    const int bind_error = errno;
    ::umask(old_mask);
    if (bound != 0) {
      if (bind_error == EADDRINUSE) continue;  // another launch won the race: hand over to it
      return std::unexpected(system_text(bind_error));
    }
    ::chmod(socket_path.c_str(), 0600);
    if (::listen(listener.get(), 16) != 0) return std::unexpected(system_text(errno));
    return Outcome(std::unique_ptr<SingleInstance>(
        new SingleInstance(socket_path, std::move(listener), std::move(on_activate))));
  }
  return std::unexpected(fmt::format("{} stays busy without a listener", socket_path.native()));
}

SingleInstance::SingleInstance(fs::path path, platform::UniqueFd listener, Activate on_activate)
    : path_(std::move(path)), listener_(std::move(listener)), on_activate_(std::move(on_activate)) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
    stop_read_ = platform::UniqueFd(pipe_fds[0]);
    stop_write_ = platform::UniqueFd(pipe_fds[1]);
  }
  thread_ = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  if (!thread_.joinable()) return;
  (void)!::write(stop_write_.get(), "x", 1);
  thread_.join();
  listener_ = platform::UniqueFd();
  ::unlink(path_.c_str());
}

namespace {

// A connection that has not yet sent its whole line.
struct Client {
  platform::UniqueFd fd;
  std::string line;
  std::chrono::steady_clock::time_point deadline;
};

// Reads what `client` has sent so far: its line once complete, else none
// (and `done` when the client is to be dropped: closed, failed, over-long).
std::optional<std::string> take_line(Client& client, bool& done) {
  char buffer[4096];
  ssize_t n = ::recv(client.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
  if (n <= 0) {
    done = true;
    return std::nullopt;
  }
  client.line.append(buffer, static_cast<std::size_t>(n));
  if (auto end = client.line.find('\n'); end != std::string::npos) {
    done = true;
    return client.line.substr(0, end);
  }
  done = client.line.size() > kMaxMessage;
  return std::nullopt;
}

}  // namespace

void SingleInstance::serve() {
  using Clock = std::chrono::steady_clock;
  std::vector<Client> clients;
  std::vector<pollfd> entries;
  for (;;) {
    entries.assign({{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}});
    for (const Client& client : clients) entries.push_back({client.fd.get(), POLLIN, 0});
    int timeout_ms = -1;
    if (!clients.empty()) {
      auto first = std::ranges::min_element(clients, {}, &Client::deadline)->deadline;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
      timeout_ms = static_cast<int>(std::max<decltype(left)>(left, 0));
    }
    if (::poll(entries.data(), entries.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[1].revents) return;

    const auto now = Clock::now();
    std::vector<Client> waiting;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& client = clients[i];
      bool done = false;
      std::optional<std::string> line;
      if (entries[2 + i].revents) line = take_line(client, done);
      if (line) activate(*line, client.fd.get());
      if (!done && now < client.deadline) waiting.push_back(std::move(client));
    }
    clients = std::move(waiting);

    if (entries[0].revents & POLLIN) {
      platform::UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (peer.valid() && peer_is_us(peer.get())) {
        if (clients.size() == kMaxClients) clients.erase(clients.begin());
        clients.push_back({std::move(peer), {}, now + kClientDeadline});
      }
    }
  }
}

void SingleInstance::activate(const std::string& line, int peer) {
  std::vector<std::string> args;
  std::string cwd;
  if (auto message = json::read_value(line); message && message->is_object()) {
    if (auto it = message->find("args"); it != message->end() && it->is_array())
      for (const auto& arg : *it)
        if (arg.is_string()) args.push_back(arg.get<std::string>());
    if (auto it = message->find("cwd"); it != message->end() && it->is_string()) cwd = it->get<std::string>();
  }
  if (on_activate_) on_activate_(std::move(args), std::move(cwd));
  // Three bytes fit a fresh connection's buffer; a launch gone meanwhile was
  // handed over all the same.
  (void)::send(peer, "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace tarnwick::dispatch
