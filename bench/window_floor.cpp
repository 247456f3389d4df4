// The floor of the window benchmark: a bare GTK + WebKitGTK program that
// shows one static page from a custom URI scheme, with the same engine
// settings the program runs under. Whatever Tarnwick costs above this is
// ours. Given a file, it shows that file's HTML instead, set at once: the
// floor for showing a conversation the program builds piece by piece. Given
// "--script", it shows the one-line page and then runs each line of its
// standard input as a script in it: the floor for content set inside a page
// that is already painted, timed from the line's writing, with no launch in it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=utf-8><title>floor</title></head>"
    "<body style='font-family:sans-serif;margin:4rem'><h1>Floor</h1><p>One static page from a custom "
    "scheme.</p></body></html>";

std::string page = kPage;

gboolean run_line(GIOChannel* channel, GIOCondition, gpointer view) {
  gchar* line = nullptr;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_NORMAL && line != nullptr) {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), line, static_cast<gssize>(length), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  g_free(line);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(page.data(), static_cast<gssize>(page.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.size()), "text/html");
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bool script = argc > 1 && std::strcmp(argv[1], "--script") == 0;
  if (argc > 1 && !script) {
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(argv[1], &contents, &length, nullptr)) return 1;
    page.assign(contents, length);
    g_free(contents);
  }
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "floor");
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/index.html");
  gtk_widget_show_all(window);
  if (script) {
    GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
    g_io_channel_set_encoding(input, nullptr, nullptr);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), run_line, view);
    g_io_channel_unref(input);
  }
  gtk_main();
  return 0;
}
