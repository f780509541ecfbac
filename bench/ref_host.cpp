// The reference host: the least GTK 3 + WebKitGTK 4.1 program that shows a page
// served from memory, in a window of the program's size, with WebKit's default
// settings. The benchmark compares the program's start-up and memory with this one's.
//
//   bench-ref-host              a small page like the program's idle screen: its
//                               colours, the title and one button of the same size
//   bench-ref-host --real-page  the program's own compiled-in page, same serving path
//   bench-ref-host --no-gpu     hardware acceleration never used (either page)
//
// Main thread only, like everything GTK.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <memory>
#include <string>
#include <variant>

#include "assets/resolver.h"
#include "common/startup_trace.h"

namespace {

constexpr const char* kScheme = "benchref";
constexpr const char* kSmallPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><style>"
    "html,body{margin:0;width:100%;height:100%;overflow:hidden;background:#173f5f;color:#fff}"
    "body{display:flex;flex-direction:column;align-items:center;justify-content:center}"
    "h1{font-size:2.5rem;margin:0 0 3rem}"
    "button{min-width:280px;padding:1rem 2.5rem;font-size:1.15rem;font-weight:600;color:#fff;"
    "background:#20639b;border:none;border-radius:12px}"
    "</style></head><body><h1>Brixel</h1><button>Lock Keyboard and Mouse</button></body></html>";

bool g_real_page = false;

void finish_with(WebKitURISchemeRequest* request, std::string bytes, const char* content_type) {
  auto owned = std::make_unique<std::string>(std::move(bytes));
  const char* start = owned->data();
  const gsize length = owned->size();
  // GBytes takes the buffer over; the pointer is read before ownership moves.
  GBytes* data = g_bytes_new_with_free_func(
      start, length, [](gpointer p) { std::unique_ptr<std::string>(static_cast<std::string*>(p)); },
      owned.release());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), content_type);
  g_object_unref(stream);
}

void serve(WebKitURISchemeRequest* request, gpointer /*unused*/) {
  if (brixel::trace::kEnabled) {
    brixel::trace::mark(
        (std::string("request ") + webkit_uri_scheme_request_get_path(request)).c_str());
  }
  if (!g_real_page) {
    finish_with(request, kSmallPage, "text/html");
    return;
  }
  auto result = brixel::assets::resolve(webkit_uri_scheme_request_get_path(request));
  if (auto* error = std::get_if<std::string>(&result)) {
    GError* gerror = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, error->c_str());
    webkit_uri_scheme_request_finish_error(request, gerror);
    g_error_free(gerror);
    return;
  }
  auto& served = std::get<brixel::assets::Served>(result);
  const std::string content_type(served.content_type);
  finish_with(request, std::move(served.bytes), content_type.c_str());
}

void register_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  // The real page's module script is fetched in CORS mode.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

// The same marks as the program's, in the benchmark build (bench/trace_startup.py).
void trace_load(WebKitWebView* view, WebKitWebContext* context) {
  if (!brixel::trace::kEnabled) return;
  g_signal_connect(
      context, "initialize-web-process-extensions",
      G_CALLBACK(+[](WebKitWebContext*, gpointer) { brixel::trace::mark("web_process_launch"); }),
      nullptr);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_STARTED) brixel::trace::mark("load_started");
                     if (event == WEBKIT_LOAD_COMMITTED) brixel::trace::mark("load_committed");
                     if (event == WEBKIT_LOAD_FINISHED) brixel::trace::mark("load_finished");
                   }),
                   nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  brixel::trace::mark("exec");
  bool no_gpu = false;
  for (int i = 1; i < argc; ++i) {
    g_real_page = g_real_page || std::strcmp(argv[i], "--real-page") == 0;
    no_gpu = no_gpu || std::strcmp(argv[i], "--no-gpu") == 0;
  }
  gtk_init(nullptr, nullptr);
  brixel::trace::mark("gtk_ready");

  WebKitWebContext* context = webkit_web_context_get_default();
  register_scheme(context);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Brixel reference");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 460);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  if (no_gpu) {
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  trace_load(WEBKIT_WEB_VIEW(view), context);
  gtk_widget_show_all(window);
  brixel::trace::mark("window_shown");

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "benchref://localhost/");
  gtk_main();
  return 0;
}
