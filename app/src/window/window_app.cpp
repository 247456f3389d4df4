#include "window/window_app.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "assets/assets.hpp"
#include "connection/event_sink.hpp"
#include "dispatch/backend.hpp"
#include "dispatch/bridge_message.hpp"
#include "dispatch/desktop_opener.hpp"
#include "dispatch/embedded_start.hpp"
#include "dispatch/first_run.hpp"
#include "dispatch/single_instance.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"
#include "platform/large_text.hpp"
#include "runtime/runtime.hpp"
#include "updater/build_settings.hpp"
#include "updater/page_plugin.hpp"
#include "window/page_origin.hpp"
#include "window/page_scripts.hpp"

namespace tarnwick::window {
namespace {

constexpr int kIconSize = 32;
// The same pixels as app/icons/32x32.png, drawn by scripts/make-icons.py.
constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> kWindowIcon = {
#include "window/window_icon.inc"
};

// What the program is built from, fixed at build time.
struct AppContext {
  std::string label = "main";
  std::string title{dispatch::kProductName};
  int width = 1200, height = 800;
  std::string policy;
  // The window's default icon: RGBA rows, kIconSize square.
  std::span<const std::uint8_t, kWindowIcon.size()> icon = kWindowIcon;
  // The self-update plug-in's settings; its operations come with the update
  // dialog.
  std::string updater_endpoint{updater::kBuildEndpoint};
  std::string updater_pubkey{updater::kBuildPubkey};
  // Test-only (TestHooks): a CA trusted besides the system's, and one more
  // address the view may load.
  std::string updater_ca;
  std::string foreign_page;
};

AppContext generate_context() {
  AppContext context;
  // The bridge is a script-message handler: the page needs no network endpoint.
  context.policy = assets::content_security_policy("'none'");
  return context;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
AppContext context_on_big_stack() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8u << 20);
  struct Job {
    std::optional<AppContext> context;
    std::string failure;
  } job;
  pthread_t thread;
  auto body = [](void* data) -> void* {
    auto* job = static_cast<Job*>(data);
    try {
      job->context = generate_context();
    } catch (const std::exception& error) {
      job->failure = error.what();
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attributes, body, &job) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  if (!job.context) {
    fmt::print(stderr, "error while creating the application context: {}\n", job.failure);
    std::exit(101);
  }
  return std::move(*job.context);
}

// Test hook: with TW_BRIDGE_TRACE_FD set, every bridge message is also
// written to that descriptor as one line, "up {json}" or "down {json}".
int trace_fd() {
  static const int fd = [] {
    const char* value = std::getenv("TW_BRIDGE_TRACE_FD");
    return value ? std::atoi(value) : -1;
  }();
  return fd;
}
void trace(std::string_view direction, std::string_view message) {
  if (trace_fd() < 0) return;
  std::string line = fmt::format("{} {}\n", direction, message);
  (void)!::write(trace_fd(), line.data(), line.size());
}

// With the trace on, what the page throws is traced too, as `error "{text}"`:
// a delivery it threw on, and its uncaught errors and rejections (posted to a
// handler of their own, never to the bridge). A test then fails at once,
// naming the error, instead of at its deadline.
constexpr std::string_view kErrorHandler = "tarnwickErrors";
constexpr std::string_view kErrorScript = R"JS(
(() => {
  const report = (what) => window.webkit.messageHandlers.tarnwickErrors.postMessage(String(what));
  window.addEventListener('error', (e) => report(e.error && e.error.stack || e.message));
  window.addEventListener('unhandledrejection', (e) => report(e.reason && e.reason.stack || e.reason));
})();
)JS";

void trace_error(std::string_view text) { trace("error", json::write(commands::Json(std::string(text)))); }

void trace_delivery(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (!error) return;
  // Only what the page threw: a delivery cut short by a navigation is no fault.
  if (g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED))
    trace_error(fmt::format("the page threw on a delivery: {}", error->message));
  g_error_free(error);
}

void trace_page_error(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  trace_error(text);
  g_free(text);
}

// The page's cookies live in the application-data directory; every entry is
// checked, since the file (and the page's message) may hold anything.
constexpr std::size_t kCookieJarLimit = 64 * 1024;

std::optional<std::filesystem::path> cookie_path() {
  auto paths = dispatch::user_paths();
  if (!paths) return std::nullopt;
  return paths->app_data_dir / "cookies.json";
}

commands::Json well_formed_jar(const commands::Json& given) {
  commands::Json jar = commands::Json::object();
  if (!given.is_object()) return jar;
  for (const auto& [name, cookie] : given.items()) {
    if (!cookie.is_object() || !cookie.contains("value") || !cookie["value"].is_string() ||
        !cookie.contains("expires") || !cookie["expires"].is_number())
      continue;
    jar[name] = {{"value", cookie["value"]}, {"expires", cookie["expires"]}};
  }
  return jar;
}

// The cookie script with the stored jar as its starting point: the jar's JSON
// text goes in as a string literal, so nothing in the file can become code.
std::string cookie_script() {
  commands::Json jar = commands::Json::object();
  if (auto path = cookie_path())
    if (auto text = platform::read_text_file(*path))
      if (auto value = json::read_value(*text)) jar = well_formed_jar(*value);
  return fmt::format("{}{}{}", kCookieScriptHead, json::write(commands::Json(json::write(jar))), kCookieScriptBody);
}

commands::Answer store_cookies(const commands::Json& args) {
  const std::string text = json::write(well_formed_jar(args.is_object() && args.contains("cookies")
                                                           ? args["cookies"] : commands::Json()));
  if (text.size() > kCookieJarLimit) return std::unexpected(commands::Json("cookies too large to keep"));
  auto path = cookie_path();
  if (!path) return std::unexpected(commands::Json("no home directory for the cookies"));
  if (auto made = dispatch::create_private_dirs(path->parent_path()); !made)
    return std::unexpected(commands::Json(made.error()));
  if (auto written = platform::write_private_atomically(*path, text); !written)
    return std::unexpected(commands::Json(written.error().display()));
  return commands::Json();
}

// The program's window, its web view and the one ordered way back to the page.
class Shell final : public EventSink, public dispatch::PluginHost {
 public:
  Shell(AppContext context, runtime::Runtime& runtime, int argc, char** argv)
      : context_(std::move(context)), runtime_(runtime), opener_(runtime.executor()), argv_(argv, argv + argc) {}

  void create_window();
  std::expected<void, std::string> setup();
  void shutdown();
  void focus();

  void set_single_instance(std::unique_ptr<dispatch::SingleInstance> instance) { single_ = std::move(instance); }

  // EventSink: from any thread, into the ordered queue.
  void emit(std::string_view event, std::string payload_json) override {
    send_down(dispatch::event_message(event, payload_json));
  }

  // PluginHost.
  std::expected<void, std::string> open_url(const std::string& url) override { return opener_.open(url); }
  void exit(int code) override {
    exit_code_ = code;
    g_idle_add(+[](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  }
  void restart() override {
    restart_ = true;
    exit(0);
  }

  int exit_code() const { return exit_code_; }
  bool restarting() const { return restart_; }
  void release_single_instance() {
    if (single_) single_->release();
  }
  const std::vector<std::string>& argv() const { return argv_; }
  // What an update replaces and a restart starts.
  const std::filesystem::path& installed_program() const { return installed_program_; }

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  void send_down(std::string message);
  void drain();
  void handle_up(std::string text);

  AppContext context_;
  runtime::Runtime& runtime_;
  dispatch::DesktopOpener opener_;
  std::vector<std::string> argv_;
  std::filesystem::path installed_program_;
  std::unique_ptr<dispatch::Backend> backend_;
  std::unique_ptr<dispatch::SingleInstance> single_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int exit_code_ = 0;
  bool restart_ = false;

  std::mutex queue_mutex_;
  std::deque<std::string> queue_;
  bool drain_scheduled_ = false;
};

void Shell::create_window() {
  WebKitWebContext* web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web_context, kScheme.data(), &Shell::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme.data());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string cookies = cookie_script();
  std::vector<std::string_view> sources{kBridgeScript, kLinkScript, cookies};
  if (trace_fd() >= 0) sources.push_back(kErrorScript);
  for (std::string_view source : sources) {
    WebKitUserScript* script =
        webkit_user_script_new(std::string(source).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  g_signal_connect(content, "script-message-received::tarnwick", G_CALLBACK(&Shell::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content, "tarnwick");
  if (trace_fd() >= 0) {
    const std::string signal = fmt::format("script-message-received::{}", kErrorHandler);
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&trace_page_error), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, std::string(kErrorHandler).c_str());
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                       content, nullptr));
  g_object_unref(web_context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&Shell::on_create), this);

  // The pixels are static: the icon borrows them.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(context_.icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                             kIconSize * 4, nullptr, nullptr);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, context_.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window_), context_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), context_.width, context_.height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  webkit_web_view_load_uri(view_, kPageUrl.data());
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

std::expected<void, std::string> Shell::setup() {
  dispatch::Backend::Options options;
  options.lookup = commands::find;
  options.start_embedded = dispatch::embedded_starter(*this);
  updater::UpdaterSettings update_settings;
  update_settings.endpoint = context_.updater_endpoint;
  update_settings.pubkey = context_.updater_pubkey;
  update_settings.current_version = std::string(dispatch::kVersion);
  // Without an HTTP client the two updater calls fail in the page; the rest runs.
  installed_program_ = updater::running_program();
  if (auto plugin = updater::make_page_plugin(runtime_.executor(), std::move(update_settings), installed_program_,
                                              context_.updater_ca))
    options.updater = std::move(*plugin);
  auto backend = dispatch::Backend::setup(runtime_, *this, *this, std::move(options));
  if (!backend) return std::unexpected(backend.error());
  backend_ = std::move(*backend);
  return {};
}

void Shell::shutdown() {
  if (backend_) runtime_.block_on(backend_->shutdown());
  runtime_.block_on(opener_.shutdown());
  backend_.reset();
}

// The single-instance callback: every request is made, whatever the others did.
void Shell::focus() {
  if (!window_ || context_.label != "main") return;
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_show(window_);
  gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
}

void Shell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  auto asset = assets::lookup(webkit_uri_scheme_request_get_path(request));
  GBytes* bytes = g_bytes_new(asset.bytes.data(), asset.bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.bytes.size()));
  std::string type(asset.content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (asset.key.ends_with(".html"))
    soup_message_headers_append(headers, "Content-Security-Policy", shell->context_.policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Only our own page may navigate the window; everything else is refused
// (but for the test program's one foreign page).
gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
  const std::string& foreign_page = static_cast<Shell*>(data)->context_.foreign_page;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const LoadRequest request =
      type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ? LoadRequest::navigation : LoadRequest::new_window;
  const std::string_view address = uri ? uri : "";
  if (may_load(request, address) ||
      (request == LoadRequest::navigation && !foreign_page.empty() && address == foreign_page))
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

void Shell::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // A message from a page of any other origin is dropped unanswered.
  const char* uri = webkit_web_view_get_uri(shell->view_);
  if (!is_own_page(uri ? uri : "") || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message(text);
  g_free(text);
  shell->handle_up(std::move(message));
}

void Shell::handle_up(std::string text) {
  trace("up", text);
  auto request = dispatch::parse_bridge_request(text);
  if (!request) {
    send_down(dispatch::answer_message(request.error().id, std::unexpected(commands::Json(request.error().text))));
    return;
  }
  // The cookie jar is the window's own business, answered here.
  if (request->cmd == kCookieCommand) {
    send_down(dispatch::answer_message(request->id, store_cookies(request->args)));
    return;
  }
  if (!backend_) return;
  backend_->handle(request->cmd, std::move(request->args), [this, id = request->id](commands::Answer answer) {
    send_down(dispatch::answer_message(id, std::move(answer)));
  });
}

// Answers and events leave in the order they were queued, from the main loop.
void Shell::send_down(std::string message) {
  bool schedule = false;
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(message));
    schedule = !std::exchange(drain_scheduled_, true);
  }
  if (schedule)
    g_main_context_invoke(nullptr, +[](gpointer data) -> gboolean {
      static_cast<Shell*>(data)->drain();
      return G_SOURCE_REMOVE;
    }, this);
}

void Shell::drain() {
  std::deque<std::string> batch;
  {
    std::lock_guard lock(queue_mutex_);
    batch.swap(queue_);
    drain_scheduled_ = false;
  }
  if (batch.empty()) return;
  // One call per batch: a streamed reply's many small events cost one trip
  // to the web process, not one each. Built in the first message's buffer,
  // grown at most once: a session's history can be tens of megabytes, and
  // alone in its batch it is not copied here at all.
  std::size_t size = 2 + batch.size();
  for (const std::string& message : batch) {
    trace("down", message);
    size += message.size();
  }
  auto messages = std::make_unique<std::string>(std::move(batch.front()));
  platform::reserve_large(*messages, size);
  messages->insert(0, 1, '[');
  for (std::size_t i = 1; i < batch.size(); ++i) {
    *messages += ',';
    *messages += batch[i];
  }
  *messages += ']';
  // The messages travel as an argument, never as script text. The variant
  // takes the text as it is (with its final NUL) without checking it again:
  // every message was written by our JSON writer, whose output is always
  // valid UTF-8.
  const std::size_t bytes = messages->size() + 1;
  const char* data = messages->data();
  GVariant* text = g_variant_new_from_data(
      G_VARIANT_TYPE_STRING, data, bytes, TRUE, +[](gpointer owned) { delete static_cast<std::string*>(owned); },
      messages.release());
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "messages", text);
  GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&dict));
  // Handed over in serialised form: the web view reads arguments still in
  // tree form by serialising them in place, and that copy of the batch stays
  // allocated for good (a turn's history reloads then add up to megabytes).
  // Serialised here, the one copy is made by us and freed with our reference.
  g_variant_get_data(arguments);
  webkit_web_view_call_async_javascript_function(view_, "window.__tarnwick && window.__tarnwick.deliver(messages);", -1,
                                                 arguments, nullptr, nullptr, nullptr,
                                                 trace_fd() >= 0 ? &trace_delivery : nullptr, nullptr);
  g_variant_unref(arguments);
}

}  // namespace

int run(int argc, char** argv, const TestHooks& hooks) {
  // A second launch hands over to the first and ends here, before any window.
  std::unique_ptr<dispatch::SingleInstance> single;
  Shell* shell_for_focus = nullptr;
  std::mutex focus_mutex;
  if (auto path = dispatch::single_instance_socket_path()) {
    std::error_code ignored;
    auto outcome = dispatch::SingleInstance::acquire(
        *path, std::vector<std::string>(argv, argv + argc), std::filesystem::current_path(ignored).string(),
        [&](std::vector<std::string>, std::string) {
          std::lock_guard lock(focus_mutex);
          if (!shell_for_focus) return;
          g_main_context_invoke(nullptr, +[](gpointer data) -> gboolean {
            static_cast<Shell*>(data)->focus();
            return G_SOURCE_REMOVE;
          }, shell_for_focus);
        });
    if (outcome && std::holds_alternative<dispatch::SingleInstance::HandedOver>(*outcome)) return 0;
    if (outcome) single = std::move(std::get<std::unique_ptr<dispatch::SingleInstance>>(*outcome));
  }

  AppContext context = context_on_big_stack();
  if (!hooks.updater_endpoint.empty()) context.updater_endpoint = hooks.updater_endpoint;
  if (!hooks.updater_pubkey.empty()) context.updater_pubkey = hooks.updater_pubkey;
  context.updater_ca = hooks.updater_ca;
  context.foreign_page = hooks.foreign_page;
  gtk_init(&argc, &argv);
  runtime::Runtime runtime;
  auto shell = std::make_unique<Shell>(std::move(context), runtime, argc, argv);
  shell->create_window();
  if (auto set_up = shell->setup(); !set_up) {
    fmt::print(stderr, "Failed to setup app: error encountered during setup hook: {}\n", set_up.error());
    return 1;
  }
  {
    std::lock_guard lock(focus_mutex);
    shell_for_focus = shell.get();
  }
  g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  g_unix_signal_add(SIGINT, +[](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  gtk_main();

  {
    std::lock_guard lock(focus_mutex);
    shell_for_focus = nullptr;
  }
  shell->set_single_instance(std::move(single));
  const bool restarting = shell->restarting();
  const int code = shell->exit_code();
  std::vector<std::string> args = shell->argv();
  const std::filesystem::path program = shell->installed_program();
  shell->shutdown();
  // The socket goes first, so that the new process becomes the instance.
  shell->release_single_instance();
  shell.reset();
  if (restarting) {
    // The installed path, not /proc/self/exe: after an update that names the
    // replaced, deleted file, and the old program would start again.
    fmt::print(stderr, "restart failed: {}\n", updater::restart_program(program, std::move(args)));
    return 1;
  }
  return code;
}

}  // namespace tarnwick::window
