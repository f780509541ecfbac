// The real application with a control channel for the end-to-end tests.
//
// Reads one JSON request per line on standard input and answers one JSON line on
// standard output (the real program never writes there):
//   {"id":N,"js":"<async function body>"}   runs in the page, awaits promises
//   {"id":N,"native":"window"}              window size, position, full screen, focus, menu bar
//   {"id":N,"native":"emit","event":E,"payload":P}  emits from a non-main thread
//   {"id":N,"native":"menu"}                the menu bar's structure
// Prints {"event":"loaded"} each time the page finishes loading.
// BRIXEL_TEST_STUB_BRIDGE=FILE replaces the native bridge by the script in FILE; the
// page keeps its texts from the catalogue.
// The catalogues are the build tree's, in the locale of the environment.
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "i18n/page_texts.h"
#include "shell/app.h"
#include "shell/environment.h"
#include "shell/gobject.h"

namespace {

using nlohmann::json;
using namespace brixel::shell;

// State shared by the callbacks below, which are plain C function pointers. on_ready fills it
// before the first read is queued, so read_line and handle can use window without a null check.
// The window is borrowed, not owned.
struct Host {
  MainWindow* window = nullptr;
  AppHandle handle;
  GObjectPtr<GDataInputStream> input;
};

Host host;

// Writes one message as one line. Compact dump escapes line breaks inside strings, so a message
// cannot span two lines. Bytes that are not UTF-8 are replaced instead of making dump throw, and
// std::endl flushes, since a test waiting on a pipe would otherwise not see the answer.
void reply(const json& message) {
  std::cout << message.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

// Completes a "js" request. The id travels in the user-data pointer itself, so there is nothing to
// allocate or free. Reading goes on while a script awaits its promises, so answers can come in
// another order than the requests, and the id is what pairs them.
void js_done(GObject* source, GAsyncResult* result, gpointer data) {
  const auto id = static_cast<json::number_integer_t>(reinterpret_cast<intptr_t>(data));
  GError* raw_error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &raw_error);
  GErrorPtr error(raw_error);
  if (!value) {
    reply({{"id", id}, {"ok", false}, {"error", error ? error->message : "unknown"}});
    return;
  }
  // A script that returns undefined has no JSON form and is answered with null.
  json out = nullptr;
  if (!jsc_value_is_undefined(value)) {
    GCharPtr text(jsc_value_to_json(value, 0));
    if (text) out = json::parse(text.get(), nullptr, false);
  }
  g_object_unref(value);
  reply({{"id", id}, {"ok", true}, {"value", out}});
}

// Takes a snapshot of the window at the time of the request. The web view's allocation is reported
// apart from the window's size, so a test can see how much room the page itself gets.
json window_state() {
  GtkWindow* w = host.window->window();
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(w, &width, &height);
  gtk_window_get_position(w, &x, &y);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  // The GdkWindow is null until the widget is realized. Its state tells what the window system has
  // reported, not what was last asked for.
  const bool fullscreen = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
  GtkWidget* bar = host.window->menu_bar();
  GtkAllocation view;
  gtk_widget_get_allocation(GTK_WIDGET(host.window->web_view()), &view);
  const char* uri = webkit_web_view_get_uri(host.window->web_view());
  return {{"width", width},
          {"height", height},
          {"x", x},
          {"y", y},
          {"fullscreen", fullscreen},
          {"active", static_cast<bool>(gtk_window_is_active(w))},
          {"menu_visible", bar && gtk_widget_get_visible(bar)},
          {"view_width", view.width},
          {"view_height", view.height},
          {"uri", uri ? uri : ""}};
}

// What a user sees of a menu entry: its text, and the key that chooses it ("" when
// it has no mnemonic).
json entry_text(GtkMenuItem* item) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
  // An entry without a label child, such as a separator, still yields both members, so callers can
  // read them from any entry.
  if (!GTK_IS_LABEL(child)) return {{"label", ""}, {"mnemonic", ""}};
  const guint key = gtk_label_get_mnemonic_keyval(GTK_LABEL(child));
  // The key is lowered before it is named, so the answer does not depend on the case of the marked
  // letter.
  const char* name = key == GDK_KEY_VoidSymbol ? "" : gdk_keyval_name(gdk_keyval_to_lower(key));
  return {{"label", gtk_label_get_text(GTK_LABEL(child))}, {"mnemonic", name ? name : ""}};
}

// Walks the headings and the entries of their submenus, one level deep. gtk_container_get_children
// hands over the list but not the widgets, so each list is freed and its widgets are left alone.
// Without a bar the answer is an empty array.
json menu_structure() {
  json menus = json::array();
  GtkWidget* bar = host.window->menu_bar();
  if (!bar) return menus;
  GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* t = tops; t; t = t->next) {
    GtkMenuItem* top = GTK_MENU_ITEM(t->data);
    json items = json::array();
    if (GtkWidget* sub = gtk_menu_item_get_submenu(top)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(sub));
      for (GList* c = children; c; c = c->next) {
        auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(c->data), "brixel-item-id"));
        json entry = GTK_IS_MENU_ITEM(c->data) ? entry_text(GTK_MENU_ITEM(c->data))
                                               : json{{"label", ""}, {"mnemonic", ""}};
        // Adds to the label and mnemonic that are already there. The GObject type name lets a test
        // tell a separator or a check item from a plain one.
        entry.update(
            {{"id", id ? id : ""},
             {"type", G_OBJECT_TYPE_NAME(c->data)},
             {"sensitive", static_cast<bool>(gtk_widget_get_sensitive(GTK_WIDGET(c->data)))}});
        items.push_back(entry);
      }
      g_list_free(children);
    }
    const json title = entry_text(top);
    menus.push_back({{"title", title["label"]}, {"mnemonic", title["mnemonic"]}, {"items", items}});
  }
  g_list_free(tops);
  return menus;
}

// Answers one request. The "js" member is looked at first, so it wins over "native". Text that is
// not a JSON object gets no answer, and a member of the wrong type throws, which read_line turns
// into an error reply.
void handle(const std::string& line) {
  // Ordered, so an emitted payload keeps the member order the test wrote.
  const nlohmann::ordered_json request = nlohmann::ordered_json::parse(line, nullptr, false);
  if (!request.is_object()) return;
  const json id = request.value("id", 0);
  if (request.contains("js")) {
    const std::string body = request["js"].get<std::string>();
    // This only starts the script; js_done sends the answer later from the main loop.
    webkit_web_view_call_async_javascript_function(
        host.window->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr, js_done,
        reinterpret_cast<gpointer>(static_cast<intptr_t>(id.get<json::number_integer_t>())));
    return;
  }
  const std::string native = request.value("native", "");
  if (native == "window") return reply({{"id", id}, {"ok", true}, {"value", window_state()}});
  if (native == "menu") return reply({{"id", id}, {"ok", true}, {"value", menu_structure()}});
  if (native == "emit") {
    const std::string event = request.value("event", "");
    const std::string payload = request.contains("payload") ? request["payload"].dump() : "null";
    // The join makes the answer follow the return of emit. The main loop stands still meanwhile,
    // so emit must not wait for the main thread.
    std::thread([event, payload] { host.handle.emit(event, payload); }).join();
    return reply({{"id", id}, {"ok", true}, {"value", nullptr}});
  }
  reply({{"id", id}, {"ok", false}, {"error", "unknown request"}});
}

// Handles one line and then asks for the next, so there is never more than one read pending on the
// stream.
void read_line(GObject* source, GAsyncResult* result, gpointer) {
  gsize length = 0;
  // A null line means the end of input, but also a failed read or a line that is not UTF-8, since
  // the error is not asked for.
  GCharPtr line(g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result,
                                                          &length, nullptr));
  if (!line) {
    g_application_quit(g_application_get_default());  // the test closed our input: we are done
    return;
  }
  // An exception must not unwind through the GLib frames that called this function. The reply
  // carries no id, because the request that held it is gone by now.
  try {
    handle(line.get());
  } catch (const std::exception& e) {
    reply({{"ok", false}, {"error", e.what()}});
  }
  g_data_input_stream_read_line_async(host.input.get(), G_PRIORITY_DEFAULT, nullptr, read_line,
                                      nullptr);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) reply({{"event", "loaded"}});
}

// Swaps the user scripts of the page. Removing them all takes away the page's texts too, so these
// are put back first, ahead of the stub, and both run before any script of the page itself.
void use_stub_bridge(WebKitWebView* view, const char* path) {
  std::ifstream in(path);
  std::stringstream script;
  script << in.rdbuf();
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_remove_all_scripts(manager);
  for (const std::string& source : {brixel::i18n::page_texts_script(), script.str()}) {
    WebKitUserScript* user_script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);
  }
  // User scripts take effect at the start of a document, so a page that has already begun to load
  // needs a fresh start to get the new ones.
  webkit_web_view_reload(view);
}

// Opens the control channel once the application has its window. The load signal is connected
// before the stub's reload, so that the "loaded" event of that reload is not missed.
void on_ready(MainWindow& window, Bridge&, const AppHandle& handle) {
  host.window = &window;
  host.handle = handle;
  g_signal_connect(window.web_view(), "load-changed", G_CALLBACK(on_load_changed), nullptr);
  if (const char* stub = std::getenv("BRIXEL_TEST_STUB_BRIDGE")) {
    use_stub_bridge(window.web_view(), stub);
  }
  // FALSE leaves descriptor 0 open when the stream goes. The data stream holds its own reference
  // to this one, so the local may end with the function.
  auto stdin_stream = adopt(g_unix_input_stream_new(0, FALSE));
  host.input = adopt(g_data_input_stream_new(stdin_stream.get()));
  g_data_input_stream_read_line_async(host.input.get(), G_PRIORITY_DEFAULT, nullptr, read_line,
                                      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  prepare_environment();
  return run(argc, argv, RunOptions{.locale_dir = BRIXEL_BUILD_LOCALE_DIR, .on_ready = on_ready});
}
