#include "shell/app.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "build_config.h"
#include "diag/diag.h"
#include "lock/dirty_state.h"
#include "lock/session.h"
#include "shell/links.h"
#include "shell/menu.h"
#include "shell/page_scheme.h"

namespace brixel::shell {
namespace {

// The commands' real operations.
class AppCommands final : public CommandTarget {
 public:
  explicit AppCommands(MainWindow& window) : window_(window) {}
  std::string lock() override { return lock::lock_input(); }
  void unlock() override { lock::unlock_input(); }
  void open_url(const std::string& url) override { open_url_internal(url); }
  void set_menu_visible(bool visible) override { window_.set_menu_visible(visible); }
  bool is_diag_mode() override { return diag::is_diag_mode(); }

 private:
  MainWindow& window_;
};

// Everything the running program holds; lives until the process ends.
struct Application {
  MainWindow window;
  AppCommands commands{window};
  Bridge bridge{window.web_view(), commands, window};
  AppHandle handle{[this](const std::string& event, const std::string& payload) {
    bridge.deliver_event(event, payload);
  }};
};

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// A crashed or killed web process takes the page with it, and so the listener that
// would end a lock on "auto-unlock". The page is loaded again, and a lock still in
// force is ended here: the desktop never stays suspended behind a page that can no
// longer ask for the unlock. The window goes back to how the page leaves it after
// an unlock, since the new page starts on its idle screen.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason /*reason*/,
                               gpointer window) {
  std::fputs("[Brixel] web process terminated; reloading the page\n", stderr);
  webkit_web_view_load_uri(view, kPageUri);
  lock::unlock_input();
  auto* main_window = static_cast<MainWindow*>(window);
  main_window->set_fullscreen(false);
  main_window->set_menu_visible(true);
  main_window->center();
}

// Runs once, after the main window exists, in this order.
void setup(Application& app) {
  diag::init(app.handle);
  lock::dirty_state::self_heal_if_dirty();
  install_menu_css();
  std::string error;
  auto bar = build_menu_bar(
      [handle = app.handle](std::string_view id) { on_menu_item(handle, id); }, &error);
  if (!bar) fatal("Failed to setup app: " + error);
  app.window.set_menu_bar(bar.get());
}

}  // namespace

void run(RunOptions options) {
  // Every message of ours and of the libraries goes to standard error; GLib would
  // print debug and info messages on standard output.
  g_log_writer_default_set_use_stderr(TRUE);
  // Named before GTK starts, so every window it makes carries our WM_CLASS.
  g_set_prgname(config::kAppId);
  g_set_application_name(config::kProductName);
  gtk_init(nullptr, nullptr);

  // The application context is compiled-in data, so it needs no thread of its own.
  static std::unique_ptr<Application> app = std::make_unique<Application>();
  g_signal_connect(app->window.web_view(), "web-process-terminated",
                   G_CALLBACK(on_web_process_terminated), &app->window);
  app->window.load_page();
  setup(*app);
  if (options.on_ready) options.on_ready(app->window, app->bridge, app->handle);

  gtk_main();
  std::exit(0);
}

}  // namespace brixel::shell
