// The shell's plug-in operations the page may call ("plugin:{name}|{op}"),
// shared by the window and the bridge harness.
//
// A page call is run only when the capability table of window "main" allows
// it; any other "plugin:" name is refused. What the operations do to the
// outside world (open a URL, end or restart the program) is the front end's
// PluginHost: the window does it, the harness records it.
//
// The opener admits exactly mailto:, tel:, http:// and https:// URLs, and
// of a mailto: URL only the address, the subject and the body.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"

namespace tarnwick {
class EventSink;
}

namespace tarnwick::dispatch {

inline constexpr std::string_view kProductName = "tarnwick";
inline constexpr std::string_view kVersion = "0.5.1";

class PluginHost {
 public:
  virtual ~PluginHost() = default;
  // Opens an already checked URL in the desktop's default application.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  // Ends the program with `code` (after the answer has left).
  virtual void exit(int code) = 0;
  // Starts the program afresh, releasing the single-instance socket first.
  virtual void restart() = 0;
};

// What the opener hands to the desktop for `url`, or nullopt when it may not
// open it: an http://, https:// or tel: URL as it is; a mailto: URL with one
// plain address (or none) keeps only that and its first "subject" and "body"
// fields, and loses its fragment.
std::optional<std::string> opener_url(std::string_view url);

// Whether `name` is a plug-in operation ("plugin:" prefix).
bool is_plugin_call(std::string_view name);

// Runs a plug-in operation; the answer as a command's. "plugin:event|emit"
// sends its event to the page through `events`.
commands::Answer call_plugin(std::string_view name, const commands::Json& args, PluginHost& host,
                             EventSink& events);

}  // namespace tarnwick::dispatch
