#include "shell/app.h"

#include <glib-unix.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "build_config.h"
#include "common/log_line.h"
#include "common/startup_trace.h"
#include "diag/diag.h"
#include "events/events.h"
#include "i18n/translations.h"
#include "lock/native_hold.h"
#include "lock/recovery_file.h"
#include "lock/self_heal.h"
#include "lock/session.h"
#include "lock/settings_worker.h"
#include "shell/app_settings.h"
#include "shell/custom_shortcut.h"
#include "shell/held_back.h"
#include "shell/instance_lock.h"
#include "shell/links.h"
#include "shell/lock_requests.h"
#include "shell/menu.h"
#include "shell/page_scheme.h"
#include "shell/startup_trace_page.h"
#include "shell/time_limit.h"
#include "shell/wayland_hold.h"

namespace brixel::shell {
namespace {

// How long the page has to answer "auto-unlock" before the native side ends the
// session itself.
constexpr guint kPageAnswerMs = 2000;

// How long a lock asked for from outside waits for the page to take it up: a cold
// start loads WebKit and the page first, which a loaded machine may take a while for.
constexpr std::chrono::seconds kPageTakesLockWithin{20};

// A main-context source removed when its owner goes.
class OwnedSource {
 public:
  OwnedSource() = default;
  OwnedSource(const OwnedSource&) = delete;
  OwnedSource& operator=(const OwnedSource&) = delete;
  ~OwnedSource() { cancel(); }
  void set(guint id) {
    cancel();
    id_ = id;
  }
  void fired() { id_ = 0; }  // the source removed itself
  void cancel() {
    if (id_ != 0) g_source_remove(id_);
    id_ = 0;
  }
  bool active() const { return id_ != 0; }

 private:
  guint id_ = 0;
};

// What a lock adds around the session: the callers from outside waiting for it, the
// options it was taken with, its time limit and its count of what it held back.
struct LockExtras {
  LockRequests requests;
  TimeLimit time_limit;
  HeldBack held_back;
  std::optional<LockOptions> in_force;

  // The lock has been taken with `options`.
  void began(const LockOptions& options) {
    in_force = options;
    time_limit.start(options.unlock_after);
    held_back.start();
  }
  // The lock ended, whichever way.
  void ended() {
    in_force.reset();
    time_limit.stop();
    held_back.stop();
  }
};

// What a `brixel --lock` caller is told when its lock is not taken.
std::string refusal_for_caller() {
  if (const std::optional<lock::Refusal> refusal = lock::lock_info().refusal) {
    return std::string("[Brixel] ") + lock::refusal_line(*refusal);
  }
  return "[Brixel] the lock was given up before it was taken";
}

// A path under the home folder as "~/...", the way the page names it to the person.
std::string home_abbreviated(const std::string& path) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return path;
  std::string prefix = home;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix == "/" || !path.starts_with(prefix + "/")) return path;
  return "~" + path.substr(prefix.size());
}

// Runs `write` on the main thread once the settings work already queued (the restore
// of an unlock, a lock's suspension) has ended. A keyfile store is rewritten whole by
// each writer from what it read, so a write between a settings child's read and its
// write would be undone by it, or undo it. With no settings thread to wait for, nothing
// else writes and it runs at once.
void after_settings_work(std::function<void()> write) {
  // The job only hands the write on, so the answer it carries never lingers on the
  // settings thread; still here if the thread could not take it.
  auto pending = std::make_shared<std::function<void()>>(std::move(write));
  const bool queued = lock::settings_worker::post(
      [pending]() -> lock::settings_worker::Then { return std::exchange(*pending, nullptr); });
  if (!queued) (*pending)();
}

// The commands' real operations.
class AppCommands final : public CommandTarget {
 public:
  AppCommands(MainWindow& window, OwnedSource& long_press_fallback, LockExtras& extras)
      : window_(window), long_press_fallback_(long_press_fallback), extras_(extras) {}
  // The page's own lock or unlock settles what a long press left open. A lock asked
  // for from outside is the one the page now takes: its options, its callers.
  void lock(std::function<void(const std::string&)> answer) override {
    long_press_fallback_.cancel();
    std::optional<LockRequests::Taken> asked = extras_.requests.take();
    LockOptions options = read_lock_options();
    if (asked) {
      if (asked->overrides.unlock_after) options.unlock_after = *asked->overrides.unlock_after;
      if (asked->overrides.keyboard_only) options.lock_pointer = false;
    }
    auto tell = asked ? std::move(asked->tell) : nullptr;
    lock::lock_input(
        [this, options, tell = std::move(tell),
         answer = std::move(answer)](const std::string& result) {
          const bool locked = result == "ok";
          if (locked && !extras_.in_force) extras_.began(options);
          if (tell) tell(locked, locked ? std::string() : refusal_for_caller());
          answer(result);
        },
        lock::LockMode{options.lock_pointer});
  }
  void unlock() override {
    long_press_fallback_.cancel();
    extras_.ended();
    lock::unlock_input();
  }
  LockInfo lock_info() override {
    const lock::LockInfo session = lock::lock_info();
    LockInfo info;
    if (session.refusal) info.refusal = std::string(lock::refusal_name(*session.refusal));
    info.settings = app_permissions_available();
    info.exit_code = session.exit_code;
    info.options = extras_.in_force ? *extras_.in_force : read_lock_options();
    info.giving_back = session.giving_back;
    if (session.record_aside) info.record_aside = home_abbreviated(*session.record_aside);
    return info;
  }
  LockOptions get_options() override { return read_lock_options(); }
  ShortcutInfo shortcut() override {
    const shortcut::State state = shortcut::read();
    return {state.binding, state.suggested};
  }
  void set_option(std::string name, nlohmann::json value, Written answer) override {
    after_settings_work([name = std::move(name), value = std::move(value),
                         answer = std::move(answer)] { answer(write_setting(name, value)); });
  }
  void set_shortcut(std::string binding, Written answer) override {
    after_settings_work([binding = std::move(binding), answer = std::move(answer)] {
      const auto refused = shortcut::set(binding);
      answer(refused ? std::optional<std::string>(shortcut::refusal_name(*refused)) : std::nullopt);
    });
  }
  void remove_shortcut(std::function<void()> answer) override {
    after_settings_work([answer = std::move(answer)] {
      shortcut::remove();
      answer();
    });
  }
  bool open_accessibility_settings() override { return open_app_permissions(); }
  void open_url(const std::string& url) override { open_url_internal(url); }
  void set_menu_visible(bool visible) override { window_.set_menu_visible(visible); }
  bool is_diag_mode() override { return diag::is_diag_mode(); }

 private:
  MainWindow& window_;
  OwnedSource& long_press_fallback_;
  LockExtras& extras_;
};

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
      make_wayland_hold(app.window.window(), app.handle);
  lock::set_native_hold(hold.get());
}

// Runs once, after the main window exists, in this order.
void setup(Application& app) {
  diag::init(app.handle);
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

// The status of a command line Brixel cannot follow, as for other commands.
constexpr int kUsageStatus = 2;

// `pattern` with its one "%s" replaced by `value`.
std::string fill(const char* pattern, const std::string& value) {
  std::string text = pattern;
  const auto at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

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

// The seconds of --unlock-after: a whole number from 0 to 2^32 - 1, digits only.
std::optional<std::uint32_t> parse_seconds(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
    if (value > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// What the command line asks of the lock, or a complaint about it.
struct LockArguments {
  bool lock = false;
  LockOverrides overrides;
  std::optional<std::string> complaint;
};

LockArguments lock_arguments(GVariantDict* options) {
  LockArguments arguments;
  arguments.lock = g_variant_dict_contains(options, "lock");
  arguments.overrides.keyboard_only = g_variant_dict_contains(options, "keyboard-only");
  const char* seconds = nullptr;
  if (g_variant_dict_lookup(options, "unlock-after", "&s", &seconds)) {
    arguments.overrides.unlock_after = parse_seconds(seconds);
    if (!arguments.overrides.unlock_after) {
      // TRANSLATORS: on the command line; %s is the value given to --unlock-after.
      arguments.complaint = fill(_("--unlock-after takes a whole number of seconds, not “%s”. "
                                   "Try “brixel --help” to see the options."),
                                 seconds);
      return arguments;
    }
  }
  if (!arguments.lock && (arguments.overrides.keyboard_only || arguments.overrides.unlock_after)) {
    arguments.complaint =
        // TRANSLATORS: on the command line.
        _("--unlock-after and --keyboard-only go with --lock. Try “brixel --help” to see the "
          "options.");
  }
  return arguments;
}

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

// The descriptions are looked up in our text domain when --help prints them.
constexpr GOptionEntry kOptions[] = {
    {"version", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr, N_("Print the version and exit"),
     nullptr},
    {"restore", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr,
     N_("Give back the desktop settings of a Brixel that ended while locked, then exit "
        "(without a window; run at login)"),
     nullptr},
    {"lock", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr,
     N_("Lock at once: in the running Brixel, else in a new one; exits 0 once locked, 1 with "
        "the reason when the lock is refused"),
     nullptr},
    {"unlock-after", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING, nullptr,
     N_("With --lock: end the lock by itself after SECONDS (0: never), instead of the "
        "unlock-after setting"),
     N_("SECONDS")},
    {"keyboard-only", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr,
     N_("With --lock: hold the keyboard alone and leave the pointer free, instead of the "
        "lock-pointer setting"),
     nullptr},
    {nullptr, 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};

// GApplication hands a stray argument to an "open" handler Brixel does not have
// (and says so as a GLib critical), and names an unknown option without saying
// where to look: both are answered here first, with a usage status. Help options go
// on to GApplication, which prints the help.
std::optional<std::string> bad_argument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "-h" || arg == "-?" || arg.starts_with("--help")) return std::nullopt;
  }
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options_end && arg == "--") {
      options_end = true;
      continue;
    }
    if (options_end || !arg.starts_with("-") || arg == "-") {
      // TRANSLATORS: on the command line; %s is the argument given, such as a file name.
      return fill(_("Brixel takes no file or other argument: “%s”. Try “brixel --help” to see the "
                    "options."),
                  arg);
    }
    const auto entry =
        std::find_if(std::begin(kOptions), std::end(kOptions), [&](const GOptionEntry& e) {
          if (e.long_name == nullptr) return false;
          const std::string name = std::string("--") + e.long_name;
          return arg == name || (e.arg != G_OPTION_ARG_NONE && arg.starts_with(name + "="));
        });
    const bool known = entry != std::end(kOptions);
    // "--unlock-after 6": the value is the next argument, not a stray one.
    if (known && entry->arg != G_OPTION_ARG_NONE && arg.find('=') == std::string::npos) ++i;
    // D-Bus activation starts the program with this one.
    if (!known && arg != "--gapplication-service") {
      // TRANSLATORS: on the command line; %s is the option given, such as "--bogus".
      return fill(_("Unknown option %s. Try “brixel --help” to see the options."), arg);
    }
  }
  return std::nullopt;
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
  diag::shutdown();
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
  g_application_add_main_option_entries(G_APPLICATION(rt.gtk_app), kOptions);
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
