/*
 * Takes KDE's global shortcuts and KWin's window activation for a lock and returns them, through
 * D-Bus calls that each ask for the session bus again and wait a bounded time. hold() puts the
 * names of the holds in the recovery record before it touches KDE, then sets them one by one and
 * drops a newly named one it had to undo. give_back() works from a list handed in,
 * give_back_held() from the list in memory, and both end in the same undo step. KDE_HOLDS, under
 * its mutex, is the shared state; carry_over() replaces it whole, so it must run before hold().
 */
#include "lock/settings/kde_holds.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "common/glib_ptr.h"
#include "common/gobject_ptr.h"
#include "common/log_line.h"
#include "lock/record/recovery_file.h"
#include "lock/record/saved_state.h"
#include "lock/record/saved_values.h"

namespace brixel::lock::kde {
namespace {

// KWin finds the script by this name when asked about it or told to unload it, so a heal in
// another process can remove it without knowing its file.
constexpr const char* kScriptName = "brixel-keep-focus";
// What a call answers with when nobody owns the name: the holds lived in that
// process, so nothing of them is left to give back.
constexpr const char* kNotRunning = "not running";

using Reply = GVariantPtr;
using Bus = GObjectPtr<GDBusConnection>;

// Lives on the stack of session_bus(), which leaves its loop only once `done` is set, so the
// callback cannot write to it after it is gone.
struct BusWait {
  GDBusConnection* bus = nullptr;
  bool done = false;
};

// `done` is set on failure too, with `bus` left null; otherwise the waiting loop would never end.
void on_bus(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  auto* wait = static_cast<BusWait*>(data);
  GError* error = nullptr;
  wait->bus = g_bus_get_finish(result, &error);
  if (error != nullptr) g_error_free(error);
  wait->done = true;
}

// Cancelling makes the pending request finish with an error, so on_bus() still runs and stays the
// one place that ends the wait.
gboolean on_bus_deadline(gpointer cancellable) {
  g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
  return G_SOURCE_REMOVE;
}

// Only a bus that is there: GIO would otherwise try to start one (dbus-launch), and
// a bus started for us holds none of KDE's holds. Its handshake is bounded as every
// call is (a stopped bus never answers), on a main context of this thread's own.
Bus session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An address in the environment is enough by itself; without one, the socket file in the runtime
  // folder must exist.
  if ((address == nullptr || address[0] == '\0') &&
      (runtime == nullptr ||
       !g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS))) {
    return nullptr;
  }
  // GIO delivers on_bus() to the context that is the thread's default when g_bus_get is called, so
  // the push has to come first. The deadline is attached to the same context, since the loop below
  // turns no other.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  BusWait wait;
  g_bus_get(G_BUS_TYPE_SESSION, cancellable, on_bus, &wait);
  GSource* deadline = g_timeout_source_new(static_cast<guint>(kCallTimeout.count()));
  g_source_set_callback(deadline, on_bus_deadline, cancellable, nullptr);
  g_source_attach(deadline, context);
  while (!wait.done) g_main_context_iteration(context, TRUE);
  // The deadline may have fired and removed itself already; the reference held here keeps the
  // pointer valid for both calls.
  g_source_destroy(deadline);
  g_source_unref(deadline);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return Bus(wait.bus);
}

// One bounded call; none when it failed (the error's text goes to `why`).
std::optional<Reply> call(const char* service, const char* path, const char* interface,
                          const char* method, GVariant* args, const GVariantType* answer,
                          std::string& why) {
  // The handshake and the reply each have their own limit of 8000 ms, so one call can take about
  // 16 s in all.
  Bus bus = session_bus();
  if (!bus) {
    // The arguments arrive as a floating variant that the D-Bus call would have consumed. With no
    // call made, it is sunk and freed here.
    if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
    why = "no session bus";
    return std::nullopt;
  }
  GError* error = nullptr;
  // GIO turns a reply of another type than `answer` into an error, which is what lets the callers
  // unpack with a fixed format. A null `answer` accepts whatever comes.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), service, path, interface, method, args, answer, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<int>(kCallTimeout.count()), nullptr, &error);
  if (reply == nullptr) {
    why = error != nullptr ? error->message : "no answer";
    if (error != nullptr) {
      // These two errors become the fixed text that give_back_one() compares with, so the wording
      // of the bus does not matter there.
      if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        why = kNotRunning;
      }
      g_error_free(error);
    }
    return std::nullopt;
  }
  return Reply(reply);
}

bool block_shortcuts(bool block, std::string& why) {
  return call("org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel",
              "blockGlobalShortcuts", g_variant_new("(b)", block), nullptr, why)
      .has_value();
}

bool scripting(const char* method, GVariant* args, const GVariantType* answer, std::string& why,
               Reply* out = nullptr) {
  std::optional<Reply> reply =
      call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", method, args, answer, why);
  if (!reply) return false;
  if (out != nullptr) *out = std::move(*reply);
  return true;
}

// A fresh question to KWin: is the script loaded? None when KWin did not answer.
std::optional<bool> script_loaded(std::string& why) {
  Reply reply;
  if (!scripting("isScriptLoaded", g_variant_new("(s)", kScriptName), G_VARIANT_TYPE("(b)"), why,
                 &reply)) {
    return std::nullopt;
  }
  gboolean loaded = FALSE;
  g_variant_get(reply.get(), "(b)", &loaded);
  return loaded != FALSE;
}

// The script is a file of our own in a folder of our own (0700): KWin reads it by
// its name, so nobody else may be able to put anything there.
std::optional<std::string> write_script(std::string& why) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') {
    why = "XDG_RUNTIME_DIR is not set";
    return std::nullopt;
  }
  const std::string dir = std::string(runtime) + "/brixel-kwin";
  // A folder left by an earlier lock is fine; the check that follows decides whether it can be
  // used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    why = dir + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the folder's place fails S_ISDIR. The mode
  // must give group and others nothing: 0755 & 077 is 055 and is refused, 0700 & 077 is 0 and
  // passes.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    why = dir + " is not a private folder of this user";
    return std::nullopt;
  }
  const std::string file = dir + "/keep-focus.js";
  ::unlink(file.c_str());
  // O_EXCL refuses a file that exists, hence the unlink before it: the text always goes into a
  // newly created file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = file + ": " + std::strerror(errno);
    return std::nullopt;
  }
  const std::string text = focus_script(static_cast<long>(::getpid()));
  std::string_view rest = text;
  // A write may take only part of the text, so the rest is offered again until none is left.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = file + ": " + std::strerror(n < 0 ? errno : ENOSPC);
      ::close(fd);
      return std::nullopt;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return file;
}

// Success is judged by asking KWin again, not by the answer to unloadScript. If KWin exits between
// the two calls, `why` becomes kNotRunning and give_back_one() still counts the script as gone.
bool unload_script(std::string& why) {
  if (!scripting("unloadScript", g_variant_new("(s)", kScriptName), G_VARIANT_TYPE("(b)"), why)) {
    return false;
  }
  const std::optional<bool> loaded = script_loaded(why);
  if (loaded == std::optional<bool>(true)) why = "KWin still runs it";
  return loaded == std::optional<bool>(false);
}

// The file comes first, as KWin is given its path; then load, start and a last question whether it
// is loaded. A false return can leave the script loaded, so hold() undoes it after a failure as
// well.
bool load_script(std::string& why) {
  const std::optional<std::string> file = write_script(why);
  if (!file) return false;
  // One left by an earlier run goes first, so that this lock's own runs.
  if (script_loaded(why) == std::optional<bool>(true) && !unload_script(why)) return false;
  Reply reply;
  if (!scripting("loadScript", g_variant_new("(ss)", file->c_str(), kScriptName),
                 G_VARIANT_TYPE("(i)"), why, &reply)) {
    return false;
  }
  gint32 id = -1;
  g_variant_get(reply.get(), "(i)", &id);
  if (id < 0) {
    why = "KWin did not load it";
    return false;
  }
  if (!scripting("start", nullptr, nullptr, why)) return false;
  return script_loaded(why) == std::optional<bool>(true);
}

// A hold whose process is gone counts as given back. A missing session bus does not: it gives
// another text, and the hold stays owed.
bool give_back_one(const std::string& name, std::string& why) {
  bool back = true;
  if (name == kShortcutsBlocked) back = block_shortcuts(false, why);
  if (name == kFocusScript) back = unload_script(why);
  return back || why == kNotRunning;
}

std::string joined(const std::vector<std::string>& names) {
  std::string all;
  for (const std::string& n : names) all += (all.empty() ? "" : ", ") + n;
  return all;
}

void set_held(std::vector<std::string> names) {
  std::lock_guard lock(KDE_HOLDS.mutex);
  KDE_HOLDS.value = std::move(names);
}

}  // namespace

bool focus_script_held() {
  std::lock_guard lock(KDE_HOLDS.mutex);
  return std::find(KDE_HOLDS.value.begin(), KDE_HOLDS.value.end(), kFocusScript) !=
         KDE_HOLDS.value.end();
}

bool known(const std::string& name) {
  return name == kShortcutsBlocked || name == kFocusScript;
}

// `keptId` follows the last activated window of the process. If windows A and B are ours and B was
// active last, another program's window starts the timer, and its turn activates B, or the first
// of ours still listed if B has closed. The timer checks the active window again, since ours may
// have come back by then.
std::string focus_script(long pid) {
  const std::string id = std::to_string(pid);
  // KWin ignores an activation asked for while it is still handing out another, so
  // the activation goes back from the next turn of KWin's loop. Windows are told
  // apart by their ids: the objects scripts get for them are not always the same.
  return "// Written by Brixel for one lock: the windows of process " + id +
         " keep the activation,\n"
         "// so a window opened meanwhile never keeps the keyboard.\n"
         "var brixelPid = " +
         id +
         ";\n"
         "var keptId = null;\n"
         "function ours(w) { return w && w.pid === brixelPid; }\n"
         "function mine() {\n"
         "  var all = workspace.clientList(), found = null;\n"
         "  for (var i = 0; i < all.length; ++i) {\n"
         "    if (!ours(all[i])) continue;\n"
         "    if (String(all[i].internalId) === keptId) return all[i];\n"
         "    if (!found) found = all[i];\n"
         "  }\n"
         "  return found;\n"
         "}\n"
         "if (ours(workspace.activeClient)) keptId = String(workspace.activeClient.internalId);\n"
         "var back = new QTimer();\n"
         "back.singleShot = true;\n"
         "back.interval = 0;\n"
         "back.timeout.connect(function () {\n"
         "  if (ours(workspace.activeClient)) return;\n"
         "  var w = mine();\n"
         "  if (w) workspace.activeClient = w;\n"
         "});\n"
         "workspace.clientActivated.connect(function (w) {\n"
         "  if (ours(w)) { keptId = String(w.internalId); return; }\n"
         "  back.start();\n"
         "});\n";
}

// Unknown names and repeats are dropped, and what was in memory is replaced, not added to.
void carry_over(const std::vector<std::string>& owed) {
  std::vector<std::string> names;
  for (const std::string& name : owed) {
    if (known(name) && std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  }
  set_held(std::move(names));
}

// Example on X11 with the focus script still owed: `named` is the script and the shortcut block.
// If the block fails and is undone, `kept` is the script alone, and the record is written again
// without the block.
void hold(bool wayland) {
  std::vector<std::string> owed;
  {
    std::lock_guard lock(KDE_HOLDS.mutex);
    owed = KDE_HOLDS.value;
  }
  const auto add = [](std::vector<std::string>& to, const std::string& name) {
    if (std::find(to.begin(), to.end(), name) == to.end()) to.push_back(name);
  };
  std::vector<std::string> wanted{kShortcutsBlocked};
  if (wayland) wanted.emplace_back(kFocusScript);
  std::vector<std::string> named = owed;
  for (const std::string& name : wanted) add(named, name);
  set_held(named);
  if (!recovery_file::write_state(saved_state())) {
    // Nothing has been set in KDE yet, so putting the earlier list back in memory is all there is
    // to undo.
    set_held(owed);
    log_line(
        "KDE's global shortcuts and KWin's focus are left as they are: the recovery file "
        "could not name them");
    return;
  }
  std::vector<std::string> kept = owed;
  std::vector<std::string> held;
  std::vector<std::string> failed;
  for (const std::string& name : wanted) {
    std::string why;
    const bool ok = name == kShortcutsBlocked ? block_shortcuts(true, why) : load_script(why);
    if (ok) {
      held.push_back(name);
      add(kept, name);
      continue;
    }
    failed.push_back(name + " (" + why + ")");
    // Half set or not at all: undone all the same; what cannot be undone stays owed.
    std::string ignored;
    // When the undo fails too, the name stays in memory and in the record, so a later give-back
    // tries it again.
    if (!give_back_one(name, ignored)) add(kept, name);
  }
  set_held(kept);
  // Both lists start from `owed` and add in the order of `wanted`, so they differ only when a name
  // was dropped.
  if (kept != named) {
    [[maybe_unused]] const bool recorded = recovery_file::write_state(saved_state());
  }
  std::string line = "KDE: ";
  if (!held.empty()) line += "held " + joined(held);
  if (!failed.empty()) line += std::string(held.empty() ? "" : "; ") + "failed " + joined(failed);
  log_line(line);
}

std::vector<std::string> give_back(const std::vector<std::string>& names) {
  std::vector<std::string> left;
  std::vector<std::string> back;
  for (const std::string& name : names) {
    if (!known(name) || std::find(back.begin(), back.end(), name) != back.end()) continue;
    std::string why;
    // A failure is noted and the loop goes on, so one hold that will not come back does not keep
    // the others.
    if (give_back_one(name, why)) {
      back.push_back(name);
    } else {
      left.push_back(name);
      log_line("could not give back KDE's " + name + " (" + why + ")");
    }
  }
  if (!back.empty()) log_line("KDE: gave back " + joined(back));
  return left;
}

// The list is taken out under the mutex and the slow D-Bus calls run after its release. Memory is
// then empty, so the returned names are the caller's to keep.
std::vector<std::string> give_back_held() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(KDE_HOLDS.mutex);
    names = std::move(KDE_HOLDS.value);
    KDE_HOLDS.value.clear();
  }
  return give_back(names);
}

}  // namespace brixel::lock::kde
