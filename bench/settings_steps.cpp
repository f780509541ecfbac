// The lock's and the unlock's settings work, measured side by side in one run
// against the same `gsettings` commands run one at a time: real `gsettings` with its
// keyfile store in a home of its own, a stand-in power-key inhibitor that sleeps.
//
// Ours: `settings::suspend()` (every read at once, which keys hold a value of the
// user's own, the record written and synced, the crash watcher started, then every
// write one at a time) and `settings::restore()` plus removing the record (every
// write one at a time, each value read back beside the next writes, the watcher
// stopped). Reference: the lock's reads and writes one at a time, and the unlock's
// writes alone. Rounds alternate which goes first.
//
// Prints one JSON line: {"rounds":N,"lock_ms":[...],"ref_lock_ms":[...],
// "unlock_ms":[...],"ref_unlock_ms":[...],"lock_reads":R,"lock_writes":W,
// "unlock_writes":U}.
#include <glib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "lock/process/process.h"
#include "lock/record/recovery_file.h"
#include "lock/record/saved_values.h"
#include "lock/settings/desktop_settings.h"

namespace {

namespace fs = std::filesystem;
using namespace brixel::lock;
using Command = std::vector<std::string>;

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

constexpr const char* kA11y = "org.gnome.desktop.a11y.keyboard";

Command get(const std::string& schema, const std::string& key) {
  return {"gsettings", "get", schema, key};
}

Command set(const std::string& schema, const std::string& key, const std::string& value) {
  return {"gsettings", "set", schema, key, value};
}

Command reset(const std::string& schema, const std::string& key) {
  return {"gsettings", "reset", schema, key};
}

bool is_default(const std::string& schema, const std::string& key) {
  for (const SettingKey& k : SAVED_DEFAULTS.value) {
    if (k.schema == schema && k.key == key) return true;
  }
  return false;
}

Command put_back(const std::string& schema, const std::string& key,
                 const std::optional<std::string>& saved) {
  if (!saved || is_default(schema, key)) return reset(schema, key);
  return set(schema, key, *saved);
}

// The commands our lock runs, in its order (the reads and the writes), built from
// what it saved; and those of the unlock.
struct Commands {
  std::vector<Command> lock_reads;
  std::vector<Command> lock_writes;
  std::vector<Command> unlock_writes;
};

Commands commands_of_our_lock() {
  Commands c;
  c.lock_reads.push_back(get("org.gnome.mutter", "overlay-key"));
  for (const auto& [schema, key, locked] : settings::kShortcutTable) {
    c.lock_reads.push_back(get(std::string(schema), std::string(key)));
  }
  c.lock_reads.push_back(get("org.gnome.desktop.input-sources", "xkb-options"));
  c.lock_reads.push_back(get("org.gnome.settings-daemon.plugins.power", "power-button-action"));
  c.lock_reads.push_back({"gsettings", "list-recursively", kA11y});

  c.lock_writes.push_back(set("org.gnome.mutter", "overlay-key", ""));
  for (const auto& [schema, key, locked] : settings::kShortcutTable) {
    c.lock_writes.push_back(set(std::string(schema), std::string(key), std::string(locked)));
  }
  c.lock_writes.push_back(set("org.gnome.desktop.input-sources", "xkb-options",
                              settings::locked_xkb_options(*SAVED_XKB_OPTIONS.value)));
  c.lock_writes.push_back(
      set("org.gnome.settings-daemon.plugins.power", "power-button-action", "nothing"));
  c.lock_writes.push_back(set(kA11y, "enable", "false"));
  c.lock_writes.push_back(set(kA11y, "mousekeys-enable", "false"));

  c.unlock_writes.push_back(put_back("org.gnome.mutter", "overlay-key", SAVED_OVERLAY_KEY.value));
  for (const Shortcut& s : SAVED_SHORTCUTS.value) {
    c.unlock_writes.push_back(put_back(s.schema, s.key, s.value));
  }
  const std::string& xkb = *SAVED_XKB_OPTIONS.value;
  c.unlock_writes.push_back(xkb.empty() || xkb == "@as []"
                                ? reset("org.gnome.desktop.input-sources", "xkb-options")
                                : put_back("org.gnome.desktop.input-sources", "xkb-options", xkb));
  c.unlock_writes.push_back(put_back("org.gnome.settings-daemon.plugins.power",
                                     "power-button-action", SAVED_POWER_BUTTON_ACTION.value));
  for (const Shortcut& s : SAVED_ACCESSIBILITY.value) {
    c.unlock_writes.push_back(put_back(s.schema, s.key, s.value));
  }
  return c;
}

void run_all(const std::vector<Command>& commands) {
  for (const Command& c : commands) [[maybe_unused]] auto outcome = process::run(c);
}

void read_all_one_at_a_time(const std::vector<Command>& commands) {
  for (const Command& c : commands) [[maybe_unused]] auto printed = process::read_output(c);
}

// The reference inhibitor: started before the last writes, ended at the unlock.
pid_t start_inhibitor() {
  auto started = process::start_background(settings::inhibitor_command());
  return std::get_if<pid_t>(&started) ? std::get<pid_t>(started) : 0;
}

void reap_background() {
  const gint64 deadline = g_get_monotonic_time() + 2 * G_TIME_SPAN_SECOND;
  while (process::unreaped_child_count() > 0 && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
}

std::string list(const std::vector<double>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "%s%.1f", i ? "," : "", values[i]);
    text += number;
  }
  return text + "]";
}

void prepare_home() {
  gchar* made = g_dir_make_tmp("brixel-bench-settings-XXXXXX", nullptr);
  const fs::path root = made;
  g_free(made);
  fs::create_directories(root / "bin");
  std::ofstream(root / "bin" / "systemd-inhibit")
      << "#!/bin/sh\ntrap 'kill $! 2>/dev/null; exit 0' TERM\n"
         "sleep 600 </dev/null >/dev/null 2>&1 &\nwait\n";
  fs::permissions(root / "bin" / "systemd-inhibit", fs::perms::owner_all);
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("PATH", ((root / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("DISPLAY");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // A user with values of their own for a few keys; the rest at their defaults.
  run_all({set("org.gnome.mutter", "overlay-key", "'Super_R'"),
           set("org.gnome.desktop.input-sources", "xkb-options", "['compose:ralt']"),
           set("org.gnome.settings-daemon.plugins.power", "power-button-action", "'interactive'"),
           set("org.gnome.desktop.wm.keybindings", "close", "['<Alt>F4', '<Super>q']"),
           set("org.gnome.shell.keybindings", "toggle-overview", "['<Super>s']")});
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  prepare_home();
  std::vector<double> lock_ms, unlock_ms, ref_lock_ms, ref_unlock_ms;
  Commands commands;
  for (int round = 0; round < rounds; ++round) {
    const auto ours = [&] {
      const double start = now_ms();
      if (settings::suspend() != settings::Suspension::done) std::exit(1);
      const double locked = now_ms();
      commands = commands_of_our_lock();
      const double unlock_start = now_ms();
      if (settings::restore()) recovery_file::clear();
      const double unlocked = now_ms();
      lock_ms.push_back(locked - start);
      unlock_ms.push_back(unlocked - unlock_start);
      reap_background();
    };
    const auto reference = [&] {
      if (commands.lock_reads.empty()) return;
      const double start = now_ms();
      read_all_one_at_a_time(commands.lock_reads);
      std::vector<Command> writes = commands.lock_writes;
      run_all({writes.begin(), writes.end() - 3});
      const pid_t inhibitor = start_inhibitor();
      run_all({writes.end() - 3, writes.end()});
      const double locked = now_ms();
      run_all(commands.unlock_writes);
      if (inhibitor > 0) [[maybe_unused]]
        auto ended = process::run({"kill", std::to_string(inhibitor)});
      const double unlocked = now_ms();
      ref_lock_ms.push_back(locked - start);
      ref_unlock_ms.push_back(unlocked - locked);
      reap_background();
    };
    if (round % 2 == 0) {
      ours();
      reference();
    } else {
      reference();
      ours();
    }
  }
  std::printf(
      "{\"rounds\":%d,\"lock_ms\":%s,\"ref_lock_ms\":%s,\"unlock_ms\":%s,\"ref_unlock_ms\":%s,"
      "\"lock_reads\":%zu,\"lock_writes\":%zu,\"unlock_writes\":%zu}\n",
      rounds, list(lock_ms).c_str(), list(ref_lock_ms).c_str(), list(unlock_ms).c_str(),
      list(ref_unlock_ms).c_str(), commands.lock_reads.size(), commands.lock_writes.size(),
      commands.unlock_writes.size());
  return 0;
}
