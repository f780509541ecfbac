#include "shell/app.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "build_config.h"
#include "diag/diag.h"
#include "i18n/translations.h"
#include "lock/dirty_state.h"
#include "lock/native_hold.h"
#include "lock/session.h"
#include "shell/links.h"
#include "shell/menu.h"
#include "shell/page_scheme.h"
#include "shell/wayland_hold.h"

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

// Puts the window back as the page leaves it after an unlock.
void restore_window(MainWindow& window) {
  window.set_fullscreen(false);
  window.set_menu_visible(true);
  window.center();
}

// The page that asked for a lock is gone, and the new one starts on its idle screen
// without knowing of it: the end of the grab (the two-second press, or a lost
// connection) is watched for here, so the settings never stay suspended behind a
// page that can no longer ask for the unlock.
gboolean end_orphaned_session(gpointer window) {
  if (!lock::session_open()) return G_SOURCE_REMOVE;  // the new page unlocked it
  if (lock::LOCKED.load()) return G_SOURCE_CONTINUE;  // still grabbed: the user cleans on
  lock::unlock_input();
  restore_window(*static_cast<MainWindow*>(window));
  return G_SOURCE_REMOVE;
}

// A crashed page is loaded again. A lock in force keeps its grab: the keyboard
// stays safe to wipe until the long press, as the user expects.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason /*reason*/,
                               gpointer window) {
  std::fputs("[Brixel] web process terminated; reloading the page\n", stderr);
  webkit_web_view_load_uri(view, kPageUri);
  if (end_orphaned_session(window) == G_SOURCE_CONTINUE) {
    g_timeout_add(100, end_orphaned_session, window);
  }
}

// On a Wayland display the lock also holds the input through the compositor; the
// hold lives as long as the window.
void install_native_hold(Application& app) {
  static std::unique_ptr<lock::NativeHold> hold =
      make_wayland_hold(app.window.window(), app.handle);
  lock::set_native_hold(hold.get());
}

// Runs once, after the main window exists, in this order.
void setup(Application& app) {
  diag::init(app.handle);
  install_native_hold(app);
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
  // Before GTK and before any text is made: the menu and the page take their texts
  // from the catalogue in force from here on.
  i18n::init_translations(options.locale_dir.empty() ? i18n::installed_locale_dir()
                                                     : options.locale_dir);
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
