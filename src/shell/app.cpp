#include "shell/app.h"

#include <glib-unix.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "build_config.h"
#include "common/log_line.h"
#include "common/startup_trace.h"
#include "events/events.h"
#include "i18n/translations.h"
#include "lock/record/recovery_file.h"
#include "lock/session/native_hold.h"
#include "lock/session/self_heal.h"
#include "lock/session/session.h"
#include "lock_events/lock_events.h"
#include "shell/app_commands.h"
#include "shell/command_line.h"
#include "shell/held_back.h"
#include "shell/instance_lock.h"
#include "shell/lock_requests.h"
#include "shell/menu.h"
#include "shell/page_scheme.h"
#include "shell/startup_trace_page.h"
#include "shell/time_limit.h"
#include "wayland/hold.h"

namespace brixel::shell {
namespace {

// How long the page has to answer "auto-unlock" before the native side ends the
// session itself.
constexpr guint kPageAnswerMs = 2000;

// How long a lock asked for from outside waits for the page to take it up: a cold
// start loads WebKit and the page first, which a loaded machine may take a while for.
constexpr std::chrono::seconds kPageTakesLockWithin{20};

// Everything the running program holds; lives until the main loop has ended.
struct Application {
  explicit Application(GtkApplication* app) : window(app) {}
  void on_event(const std::string& event, const std::string& payload);

  // Sends an event to the page from the main thread, at once.
  void tell_page(std::string_view event, const std::string& payload) {
    bridge.deliver_event(std::string(event), payload);
  }

  OwnedSource unanswered_long_press;
  OwnedSource orphaned_session;
  MainWindow window;
  LockExtras extras{
      LockRequests([this] { tell_page(events::kLockRequested, std::string(events::kNoPayload)); },
                   kPageTakesLockWithin),
      TimeLimit(
          [this](std::string_view event, const std::string& payload) { tell_page(event, payload); },
          [] { lock::native_long_press_reached(lock::HoldEnd::time_limit); }),
      HeldBack([this](std::string_view event, const std::string& payload) {
        tell_page(event, payload);
      }),
      std::nullopt};
  AppCommands commands{window, unanswered_long_press, extras};
  Bridge bridge{window.web_view(), commands, window};
  AppHandle handle{
      [this](const std::string& event, const std::string& payload) { on_event(event, payload); }};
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

// The long press gives everything back even when the page cannot answer (its
// process hangs): once it has had its time, the session is ended here, as the
// page's unlock would have. A later unlock from the page finds nothing to do.
gboolean end_unanswered_session(gpointer data) {
  auto* app = static_cast<Application*>(data);
  app->unanswered_long_press.fired();
  if (lock::session_open() && !lock::LOCKED.load()) {
    log_line("the page did not answer the long press; ending the lock");
    app->extras.ended();
    lock::unlock_input();
    restore_window(app->window);
  }
  return G_SOURCE_REMOVE;
}

void Application::on_event(const std::string& event, const std::string& payload) {
  extras.held_back.saw(event, payload);
  if (event == "auto-unlock") {
    unanswered_long_press.set(g_timeout_add(kPageAnswerMs, end_unanswered_session, this));
  }
  bridge.deliver_event(event, payload);
}

// The page that asked for a lock is gone, and the new one starts on its idle screen
// without knowing of it: the end of the grab (the two-second press, or a lost
// connection) is watched for here, so the settings never stay suspended behind a
// page that can no longer ask for the unlock.
gboolean end_orphaned_session(gpointer data) {
  auto* app = static_cast<Application*>(data);
  if (!lock::session_open()) return G_SOURCE_REMOVE;  // the new page unlocked it
  if (lock::LOCKED.load()) return G_SOURCE_CONTINUE;  // still grabbed: the user cleans on
  app->extras.ended();
  lock::unlock_input();
  restore_window(app->window);
  return G_SOURCE_REMOVE;
}

gboolean watch_orphaned_session(gpointer data) {
  auto* app = static_cast<Application*>(data);
  if (end_orphaned_session(data) == G_SOURCE_REMOVE) {
    app->orphaned_session.fired();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// A crashed page is loaded again. A lock in force keeps its grab: the keyboard
// stays safe to wipe until the long press, as the user expects.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason /*reason*/,
                               gpointer data) {
  auto* app = static_cast<Application*>(data);
  log_line("web process terminated; reloading the page");
  webkit_web_view_load_uri(view, kPageUri);
  if (end_orphaned_session(data) == G_SOURCE_CONTINUE && !app->orphaned_session.active()) {
    app->orphaned_session.set(g_timeout_add(100, watch_orphaned_session, data));
  }
}

// A lock asked for from outside while the page was loading is asked again once it
// has: its listeners exist from then on.
void on_page_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Application*>(data)->extras.requests.page_ready();
}

// On a Wayland display the lock also holds the input through the compositor; the
// hold lives as long as the window.
void install_native_hold(Application& app) {
  static std::unique_ptr<lock::NativeHold> hold =
      wayland::make_wayland_hold(app.window.window(), app.handle);
  lock::set_native_hold(hold.get());
}

// Runs once, after the main window exists, in this order.
void setup(Application& app) {
  lock_events::init(app.handle);
  install_native_hold(app);
  lock::self_heal::start_self_heal();
  install_menu_css();
  std::string error;
  auto bar = build_menu_bar(
      [handle = app.handle](std::string_view id) { on_menu_item(handle, id); }, &error);
  if (!bar) fatal("Failed to setup app: " + error);
  app.window.set_menu_bar(bar.get());
  install_menu_keys(app.window.window(), bar.get());
}

// --- The process around the window ----------------------------------------------

struct Runtime;

struct SignalWatch {
  Runtime* runtime;
  int number;
};

// What `run` keeps for the main loop's callbacks. Main thread only.
struct Runtime {
  GtkApplication* gtk_app = nullptr;
  RunOptions options;
  std::unique_ptr<Application> app;
  int ending_signal = 0;  // the termination signal that ended the loop, if any
  SignalWatch watches[3] = {{this, SIGTERM}, {this, SIGINT}, {this, SIGHUP}};
};

// Ends the program the way a lock must never outlive: the session first.
gboolean on_termination_signal(gpointer data) {
  auto* watch = static_cast<SignalWatch*>(data);
  lock::unlock_input();
  if (watch->runtime->ending_signal == 0) watch->runtime->ending_signal = watch->number;
  g_application_quit(G_APPLICATION(watch->runtime->gtk_app));
  return G_SOURCE_CONTINUE;  // a second signal while we end changes nothing
}

// The window manager's close (or the user's): the lock ends before the window goes.
gboolean on_delete(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer /*unused*/) {
  lock::unlock_input();
  return FALSE;  // close it
}

void create_application(Runtime& rt) {
  trace::mark("gtk_ready");
  rt.app = std::make_unique<Application>(rt.gtk_app);
  Application& app = *rt.app;
  trace::mark("window_built");
  trace_page_start(app.window.web_view());
  g_signal_connect(app.window.web_view(), "web-process-terminated",
                   G_CALLBACK(on_web_process_terminated), &app);
  g_signal_connect(app.window.window(), "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(app.window.web_view(), "load-changed", G_CALLBACK(on_page_load_changed), &app);
  for (SignalWatch& watch : rt.watches) {
    g_unix_signal_add(watch.number, on_termination_signal, &watch);
  }
  app.window.load_page();
  trace::mark("window_shown");
  setup(app);
  trace::mark("setup_done");
  if (rt.options.on_ready) rt.options.on_ready(app.window, app.bridge, app.handle);
}

// The first start builds the window; a later start (another process, through the
// session bus) only brings it to the front.
void on_activate(GApplication* /*gapp*/, gpointer data) {
  auto& rt = *static_cast<Runtime*>(data);
  if (rt.app) {
    if (GtkWindow* window = rt.app->window.window()) gtk_window_present(window);
    return;
  }
  create_application(rt);
}

// A lock asked for from outside the page. The page is asked to lock, as its own
// button would; `caller` (a `brixel --lock`, local or remote) learns the answer.
// Returns the caller's status when it is known at once.
std::optional<int> request_lock(Runtime& rt, const LockOverrides& overrides,
                                GApplicationCommandLine* caller) {
  if (!rt.app) create_application(rt);
  Application& app = *rt.app;
  if (GtkWindow* window = app.window.window()) gtk_window_present(window);
  if (lock::session_open() && lock::LOCKED.load()) return 0;  // in force already
  app.extras.requests.add(overrides, caller);
  return std::nullopt;
}

// `app.lock`, for whoever reaches the application over D-Bus: the lock with the
// app's own settings.
void on_lock_action(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer data) {
  static_cast<void>(request_lock(*static_cast<Runtime*>(data), {}, nullptr));
}

constexpr GActionEntry kActions[] = {
    {"lock", on_lock_action, nullptr, nullptr, nullptr, {0, 0, 0}},
};

// Every start that goes on after the local options, here or in the running Brixel:
// a lock, or the window shown.
gint on_command_line(GApplication* gapp, GApplicationCommandLine* cmdline, gpointer data) {
  auto& rt = *static_cast<Runtime*>(data);
  // Checked again here: a caller over D-Bus need not have gone through our own checks.
  const LockArguments arguments =
      lock_arguments(g_application_command_line_get_options_dict(cmdline));
  if (arguments.complaint) {
    g_application_command_line_printerr(cmdline, "[Brixel] %s\n", arguments.complaint->c_str());
    return kUsageStatus;
  }
  if (!arguments.lock) {
    g_application_activate(gapp);
    return 0;
  }
  // 0 unless the answer, which comes later, says otherwise.
  return request_lock(rt, arguments.overrides, cmdline).value_or(0);
}

// Before anything is registered or shown: the options that end at once, then the
// one-per-session rule. -1 goes on to activation (here or in the running Brixel).
gint on_local_options(GApplication* gapp, GVariantDict* options, gpointer /*unused*/) {
  // Named before GTK starts, so every window it makes carries our WM_CLASS (the
  // usage text, printed earlier, names the command instead).
  g_set_prgname(config::kAppId);
  if (g_variant_dict_contains(options, "version")) {
    std::printf("%s %s\n", config::kProductName, config::kVersion);
    return 0;
  }
  if (g_variant_dict_contains(options, "restore")) {
    // Non-zero while values are still to give back, as the `brixel` command says.
    return lock::self_heal::heal_if_dirty() ? 0 : 1;
  }
  const LockArguments arguments = lock_arguments(options);
  if (arguments.complaint) {
    log_line(*arguments.complaint);
    return kUsageStatus;
  }
  GError* raw_error = nullptr;
  trace::mark("options_read");
  const bool registered = g_application_register(gapp, nullptr, &raw_error);
  trace::mark("registered");
  if (!registered) {
    GErrorPtr error(raw_error);
    log_line(std::string("cannot start: ") + (error ? error->message : "registration failed"));
    return 1;
  }
  if (g_application_get_is_remote(gapp)) return -1;  // the running Brixel shows its window
  if (g_application_get_dbus_connection(gapp) != nullptr) return -1;
  const InstanceLock instance = take_instance_lock();
  trace::mark("instance_checked");
  if (instance.outcome != InstanceLock::Outcome::held_elsewhere) return -1;
  const std::string who =
      instance.holder > 0 ? " (pid " + std::to_string(instance.holder) + ")" : std::string();
  log_line("Brixel is already running" + who + "; without a session bus it cannot be asked to " +
           (arguments.lock ? "lock" : "show its window") + ", so this start exits (" +
           instance.path + " is locked)");
  return 1;
}

// Whatever ended the loop, nothing outlives it: the lock is ended, the key
// forwarding stops, and the window and page go while no other thread of ours runs.
void finish(Runtime& rt) {
  lock::unlock_input();
  lock::finish_sessions();
  lock::set_native_hold(nullptr);  // it acts on the window, which goes below
  if (rt.app) rt.app->handle.disconnect();
  lock_events::shutdown();
  rt.app.reset();
}

// A process that ends through `exit` from somewhere else (a library's fatal error)
// still ends its lock first.
void end_lock_at_exit() {
  lock::unlock_input();
  lock::finish_sessions();
}

}  // namespace

int run(int argc, char** argv, RunOptions options) {
  // Every message of ours and of the libraries goes to standard error; GLib would
  // print debug and info messages on standard output.
  g_log_writer_default_set_use_stderr(TRUE);
  // Before GTK and before any text is made: the menu and the page take their texts
  // from the catalogue in force from here on.
  i18n::init_translations(options.locale_dir.empty() ? i18n::installed_locale_dir()
                                                     : options.locale_dir);
  trace::mark("catalogue_bound");
  g_set_prgname("brixel");
  g_set_application_name(config::kProductName);

  if (const auto complaint = bad_argument(argc, argv)) {
    log_line(*complaint);
    return kUsageStatus;
  }

  Runtime rt;
  rt.options = std::move(options);
  // The command line goes to the running Brixel, which answers a --lock only once the
  // lock is taken or refused.
  rt.gtk_app = gtk_application_new(config::kAppId, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_action_map_add_action_entries(G_ACTION_MAP(rt.gtk_app), kActions,
                                  static_cast<gint>(std::size(kActions)), &rt);
  g_application_add_main_option_entries(G_APPLICATION(rt.gtk_app), command_line_options());
  g_application_set_option_context_summary(
      G_APPLICATION(rt.gtk_app),
      // TRANSLATORS: the summary line of "brixel --help".
      _("Makes the keyboard and the pointer buttons do nothing while you wipe your computer. "
        "Hold a pointer button down for two seconds, or type the letters shown, to end it."));
  g_signal_connect(rt.gtk_app, "handle-local-options", G_CALLBACK(on_local_options), nullptr);
  g_signal_connect(rt.gtk_app, "activate", G_CALLBACK(on_activate), &rt);
  g_signal_connect(rt.gtk_app, "command-line", G_CALLBACK(on_command_line), &rt);
  std::atexit(end_lock_at_exit);

  const int status = g_application_run(G_APPLICATION(rt.gtk_app), argc, argv);
  finish(rt);
  g_object_unref(rt.gtk_app);
  if (rt.ending_signal != 0) {
    // The status the signal gives: the default action, now that nothing is locked.
    std::signal(rt.ending_signal, SIG_DFL);
    std::raise(rt.ending_signal);
  }
  return status;
}

}  // namespace brixel::shell
