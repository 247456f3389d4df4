// EventSink: where backend events leave for the page.
//
// The window shell and the bridge harness implement it; connections and
// commands only ever see this interface, so nothing below the shell knows
// about a window. `payload_json` is the event's payload already written as
// compact JSON text, keys in the order the page expects.
//
// Thread safety: `emit` may be called from any thread. Events emitted from one
// thread (or one task) reach the page in the order they were emitted, and an
// implementation orders them with the command answers it sends, so an event
// emitted before a command's answer is given reaches the page first.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace tarnwick
