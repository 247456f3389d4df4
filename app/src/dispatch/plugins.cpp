/*
 * Decides whether a page's plug-in call may run and carries it out. A call is split into plug-in
 * and operation, checked against the capability table, then matched against the few operations
 * handled here; the remaining table entries get a failure answer. URLs take an extra step: they
 * are checked, and for mail rebuilt, before the host sees them. No state is kept between calls;
 * effects go through the host and the event sink passed in.
 */
#include "dispatch/plugins.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "connection/event_sink.hpp"
#include "json/json.hpp"
#include "text/unicode.hpp"

namespace tarnwick::dispatch {
namespace {

using commands::Json;

// The capability table of window "main": every plug-in operation the page
// may call, as "plugin:{name}|{op}".
constexpr std::pair<std::string_view, std::string_view> kAllowed[] = {
    {"app", "bundle_type identifier name register_listener remove_listener supports_multiple_windows version "
            "shell_version"},
    {"event", "emit emit_to listen unlisten"},
    {"image", "from_bytes from_path new rgba size"},
    {"menu", "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
             "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
             "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
    {"opener", "open_url reveal_item_in_dir"},
    {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"process", "exit restart"},
    {"resources", "close"},
    {"tray", "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
             "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
    {"updater", "check download download_and_install install"},
    {"webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
    {"window", "activity_name available_monitors current_monitor cursor_position get_all_windows inner_position "
               "inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled "
               "is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized is_resizable "
               "is_visible monitor_from_point outer_position outer_size primary_monitor scale_factor "
               "scene_identifier theme title"},
};

// Walks the space-separated list word by word and compares whole words, so "set_icon" is not found
// inside "set_icon_as_template". An empty operation matches nothing, because the lists hold single
// spaces only.
bool allowed(std::string_view plugin, std::string_view op) {
  for (auto [name, ops] : kAllowed) {
    if (name != plugin) continue;
    while (!ops.empty()) {
      auto end = ops.find(' ');
      if (ops.substr(0, end) == op) return true;
      // The last word has no space after it; without this test, npos + 1 would wrap to 0 and the
      // loop would start the same list again without end.
      ops = end == std::string_view::npos ? std::string_view{} : ops.substr(end + 1);
    }
  }
  return false;
}

// A failure travels as a JSON string in the error side of the answer.
commands::Answer fail(std::string text) { return std::unexpected(Json(std::move(text))); }

bool is_address_char(char c, bool domain) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-') return true;
  // These signs pass only before the "@"; "%" and "," are in neither set, which is what keeps out
  // escapes and lists.
  return !domain && std::string_view("!$'*+=^_`{|}~").find(c) != std::string_view::npos;
}

// One plain address ("local@domain"), or none: no percent-escapes, lists or
// parts that a mail program could read as more header fields.
bool is_mail_address(std::string_view text) {
  if (text.empty()) return true;
  auto at = text.find('@');
  // Both sides of the "@" must be non-empty. Only the first "@" is skipped below, so a second one
  // fails as a domain character.
  if (at == 0 || at == std::string_view::npos || at + 1 == text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != at && !is_address_char(text[i], i > at)) return false;
  }
  return true;
}

// A mail program acts on header fields it knows ("attach" names local files
// some attach), so only the address, the subject and the body pass.
std::optional<std::string> mailto_url(std::string_view rest) {
  // The fragment goes first, so that a "?" behind a "#" is not taken for the start of the fields.
  rest = rest.substr(0, rest.find('#'));
  const auto question = rest.find('?');
  const std::string_view address = rest.substr(0, question);
  if (!is_mail_address(address)) return std::nullopt;
  std::string out = "mailto:" + std::string(address);
  bool subject = false;
  bool body = false;
  std::string_view fields = question == std::string_view::npos ? std::string_view{} : rest.substr(question + 1);
  while (!fields.empty()) {
    const auto amp = fields.find('&');
    const std::string_view field = fields.substr(0, amp);
    fields = amp == std::string_view::npos ? std::string_view{} : fields.substr(amp + 1);
    const auto equals = field.find('=');
    const std::string name = text::to_ascii_lowercase(field.substr(0, equals));
    // For an unknown name this refers to the body flag, but the next test skips such a field
    // before reading or setting it.
    bool& seen = name == "subject" ? subject : body;
    // The first field of each name wins; a skipped field is dropped without its value being
    // checked and does not make the URL fail.
    if ((name != "subject" && name != "body") || seen) continue;
    const std::string_view value = equals == std::string_view::npos ? std::string_view{} : field.substr(equals + 1);
    // Values stay percent-encoded as they came: "%20" passes, while a raw space, control character
    // or non-ASCII byte refuses the whole URL.
    if (std::ranges::any_of(value, [](unsigned char c) { return c <= ' ' || c > '~'; })) return std::nullopt;
    seen = true;
    // The flag of this field is already set, so both are true only for the second one:
    // "?body=a&cc=b&Subject=c" becomes "?body=a&subject=c".
    out += fmt::format("{}{}={}", subject && body ? "&" : "?", name, value);
  }
  return out;
}

}  // namespace

bool is_plugin_call(std::string_view name) { return name.starts_with("plugin:"); }

std::optional<std::string> opener_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The lowercase copy serves the comparison only; a URL other than mailto: is returned with its
  // scheme spelled as given.
  const std::string scheme = text::to_ascii_lowercase(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (scheme == "mailto") return mailto_url(rest);
  if (scheme == "tel" && !rest.empty()) return std::string(url);
  if ((scheme == "http" || scheme == "https") && rest.starts_with("//") && rest.size() > 2) return std::string(url);
  return std::nullopt;
}

commands::Answer call_plugin(std::string_view name, const Json& args, PluginHost& host, EventSink& events) {
  // Requires a name that passed is_plugin_call: the prefix is cut off by length without being
  // compared.
  std::string_view call = name.substr(std::string_view("plugin:").size());
  auto bar = call.find('|');
  std::string_view plugin = call.substr(0, bar);
  std::string_view op = bar == std::string_view::npos ? std::string_view{} : call.substr(bar + 1);
  // Comes before every operation below, so a branch added there stays unreachable until the table
  // lists it too.
  if (bar == std::string_view::npos || !allowed(plugin, op)) return fail(fmt::format("{} not allowed", name));

  if (plugin == "opener" && op == "open_url") {
    const Json* url = args.is_object() && args.contains("url") ? &args["url"] : nullptr;
    if (!url || !url->is_string()) return fail("missing required key url");
    const std::string text = url->get<std::string>();
    auto target = opener_url(text);
    if (!target) return fail(fmt::format("Not allowed to open url {}", text));
    // The host gets the result of opener_url, not the page's text; for a mailto: URL the two can
    // differ.
    if (auto opened = host.open_url(*target); !opened) return fail(opened.error());
    return Json(nullptr);
  }
  if (plugin == "process" && op == "exit") {
    int code = 0;
    // A missing or non-integer code is no failure: the program then ends with 0.
    if (args.is_object() && args.contains("code") && args["code"].is_number_integer()) code = args["code"].get<int>();
    host.exit(code);
    return Json(nullptr);
  }
  if (plugin == "process" && op == "restart") {
    host.restart();
    return Json(nullptr);
  }
  if (plugin == "app" && op == "version") return Json(kVersion);
  if (plugin == "app" && op == "name") return Json(kProductName);
  if (plugin == "app" && op == "identifier") return Json("io.app.tarnwick");
  if (plugin == "event" && (op == "emit" || op == "emit_to")) {
    const Json* event = args.is_object() && args.contains("event") ? &args["event"] : nullptr;
    if (!event || !event->is_string()) return fail("missing required key event");
    // The event check above has already proved that args is an object, which value() needs. A
    // missing payload is sent as null, and emit_to goes the same way as emit, without looking at a
    // target.
    events.emit(event->get<std::string>(), json::write(args.value("payload", Json(nullptr))));
    return Json(nullptr);
  }
  // Every page receives every event; there is nothing to register.
  if (plugin == "event" && (op == "listen" || op == "unlisten")) return Json(nullptr);
  // Reached by operations the table allows but no branch handles, such as "plugin:window|theme";
  // the page gets a different text than for a refused name.
  return fail(fmt::format("{} is not available in this build", name));
}

}  // namespace tarnwick::dispatch
