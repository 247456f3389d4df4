// An event sink that keeps every event and lets a test wait for the next one.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connection/event_sink.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/race.hpp"

namespace tarnwick::test {

struct Event {
  std::string name;
  std::string payload;
};

class RecordedEvents final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    all_.push_back({std::string(event), payload_json});
    (void)sender_.send(Event{std::string(event), std::move(payload_json)});
  }

  std::vector<Event> all() const {
    std::lock_guard lock(mutex_);
    return all_;
  }

  // The next event named `name` (others are passed over), or an empty event
  // when none comes within the limit. One waiter at a time.
  boost::asio::awaitable<Event> next(std::string name, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto found = co_await runtime::with_timeout(runtime::Clock{}, limit, wait_for(std::move(name)));
    co_return found ? std::move(*found) : Event{};
  }

 private:
  boost::asio::awaitable<Event> wait_for(std::string name) {
    for (;;) {
      auto event = co_await receiver_.recv();
      if (!event) co_return Event{};
      if (event->name == name) co_return std::move(*event);
    }
  }

  mutable std::mutex mutex_;
  std::vector<Event> all_;
  std::pair<runtime::Sender<Event>, runtime::Receiver<Event>> channel_ = runtime::unbounded_channel<Event>();
  runtime::Sender<Event>& sender_ = channel_.first;
  runtime::Receiver<Event>& receiver_ = channel_.second;
};

}  // namespace tarnwick::test
