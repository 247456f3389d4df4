#include "tools/path_writers.hpp"

#include <deque>
#include <map>
#include <mutex>

#include "runtime/oneshot.hpp"

namespace tarnwick::tools {
namespace {

struct PathQueue {
  bool busy = false;
  std::deque<runtime::OneshotSender<PathTurn>> waiting;
};

struct Writers {
  runtime::Mutex entry;
  std::mutex mutex;
  std::map<std::string, PathQueue, std::less<>> paths;
};

// Never destroyed: a turn may be released during static destruction.
Writers& writers() {
  static Writers* instance = new Writers;
  return *instance;
}

}  // namespace

PathTurn& PathTurn::operator=(PathTurn&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::exchange(other.key_, std::nullopt);
  }
  return *this;
}

PathTurn::~PathTurn() { release(); }

void PathTurn::release() {
  if (!key_) return;
  std::string key = std::move(*key_);
  key_.reset();
  Writers& w = writers();
  std::unique_lock lock(w.mutex);
  auto it = w.paths.find(key);
  if (it == w.paths.end()) return;
  if (it->second.waiting.empty()) {
    w.paths.erase(it);
    return;
  }
  runtime::OneshotSender<PathTurn> next = std::move(it->second.waiting.front());
  it->second.waiting.pop_front();
  lock.unlock();
  // A turn the next writer never takes (it is gone, or leaves it unreceived)
  // is destroyed and so passes on again.
  std::move(next).send(PathTurn(std::move(key)));
}

boost::asio::awaitable<runtime::Mutex::Guard> enter_path_writers() {
  co_return co_await writers().entry.lock();
}

boost::asio::awaitable<PathTurn> take_path_turn(runtime::Mutex::Guard entry, std::string canonical) {
  Writers& w = writers();
  std::optional<runtime::OneshotReceiver<PathTurn>> wait;
  {
    std::lock_guard lock(w.mutex);
    PathQueue& queue = w.paths[canonical];
    if (queue.busy) {
      auto [sender, receiver] = runtime::oneshot<PathTurn>();
      queue.waiting.push_back(std::move(sender));
      wait.emplace(std::move(receiver));
    } else {
      queue.busy = true;
    }
  }
  entry.unlock();
  if (!wait) co_return PathTurn(std::move(canonical));
  auto turn = co_await wait->recv();
  // Every queued sender is sent to before it is dropped.
  if (!turn) co_return PathTurn();
  co_return std::move(*turn);
}

}  // namespace tarnwick::tools
