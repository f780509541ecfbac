#pragma once
// Shared fixtures for the settings tests: a scratch directory that becomes the
// state directory, stand-in programs first on PATH, and child processes that are
// always cleaned up.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lock/record/saved_values.h"
#include "lock/settings/user_values.h"
#include "proc_reader.h"

namespace brixel::lock::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline void empty_saved_values() {
  SAVED_OVERLAY_KEY.value.reset();
  SAVED_SHORTCUTS.value.clear();
  SAVED_XKB_OPTIONS.value.reset();
  SAVED_POWER_BUTTON_ACTION.value.reset();
  INHIBIT_PID.value.reset();
  SAVED_ACCESSIBILITY.value.clear();
  SAVED_XKB_CONTROLS.value.reset();
  SAVED_DEFAULTS.value.clear();
  KDE_HOLDS.value.clear();
}

// A scratch directory holding the state directory and a bin/ for stand-ins.
class Scratch {
 public:
  Scratch() {
    gchar* made = g_dir_make_tmp("brixel-settings-XXXXXX", nullptr);
    root_ = made;
    g_free(made);
    // Other users' test processes run scripts from here too.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(bin());
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    setenv("XDG_STATE_HOME", state_home().c_str(), 1);
    setenv("PATH", (bin().string() + ":" + old_path_).c_str(), 1);
    // The steps also change the keyboard's controls on the display they find; these
    // tests leave every display alone.
    if (const char* display = std::getenv("DISPLAY")) old_display_ = display;
    unsetenv("DISPLAY");
    // The stand-in gsettings keeps no store GIO could ask which keys are the user's
    // own: unknown, unless a test says (`give_user_values`).
    user_values::replace_store_for_tests([](const SettingKey&) { return user_values::Answer(); });
  }
  ~Scratch() {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("XDG_STATE_HOME");
    if (old_display_) setenv("DISPLAY", old_display_->c_str(), 1);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    empty_saved_values();
    user_values::replace_store_for_tests({});
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  fs::path root() const { return root_; }
  fs::path bin() const { return root_ / "bin"; }
  fs::path state_home() const { return root_ / "state"; }
  fs::path state_file() const { return state_home() / "brixel" / "dirty.json"; }
  const std::string& original_path() const { return old_path_; }

  fs::path stand_in(const std::string& name, const std::string& script) const {
    const fs::path file = bin() / name;
    spit(file, script);
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return file;
  }

  // A `gsettings` that logs each call as "[arg][arg]..." and keeps a store of files
  // under values/ (schema.key, read by get and, a schema's together, by
  // list-recursively): a missing file is a failed read, "set" writes the file and "reset" puts back
  // the one under defaults/ (or removes it). With `show_state_file`, each change is logged with the
  // state file as it was then. A store that `refuses` still answers 0 (the real tool does when its
  // write is lost) but keeps nothing.
  enum class Writes { kept, refused };
  void logging_gsettings(bool show_state_file = false, int set_status = 0,
                         Writes writes = Writes::kept) const {
    const std::string log = "'" + (root_ / "gsettings.log").string() + "'";
    const std::string state = "'" + state_file().string() + "'";
    const std::string values = "'" + (root_ / "values").string() + "'";
    const std::string defaults = "'" + (root_ / "defaults").string() + "'";
    std::string script =
        "#!/bin/sh\n"
        "line=''; for a in \"$@\"; do line=\"$line[$a]\"; done\n"
        "if [ \"$1\" = get ]; then\n"
        "  echo \"$line\" >> " +
        log +
        "\n"
        "  f=" +
        values +
        "/\"$2.$3\"\n"
        "  [ -f \"$f\" ] || { echo 'No such schema or key' >&2; exit 1; }\n"
        "  exec /bin/cat \"$f\"\n"
        "fi\n"
        // The schema's keys, one "schema key value" line each, from the same files.
        "if [ \"$1\" = list-recursively ]; then\n"
        "  echo \"$line\" >> " +
        log +
        "\n"
        "  found=''\n"
        "  for f in " +
        values +
        "/\"$2\".*; do\n"
        "    [ -f \"$f\" ] || continue; k=${f##*/}; k=${k#\"$2\".}\n"
        "    case $k in *.*) continue;; esac\n"
        "    found=1; printf '%s %s %s\\n' \"$2\" \"$k\" \"$(/bin/cat \"$f\")\"\n"
        "  done\n"
        "  [ -n \"$found\" ] || { echo 'No such schema' >&2; exit 1; }\n"
        "  exit 0\n"
        "fi\n";
    if (show_state_file) {
      script += "if [ -f " + state + " ]; then line=\"$line $(/bin/cat " + state +
                ")\"; else line=\"$line no-file\"; fi\n";
    }
    script += "echo \"$line\" >> " + log + "\n";
    if (set_status == 0 && writes == Writes::kept) {
      // A key with a file under refused/ loses its writes, the others keep them.
      script += "[ -f '" + (root_ / "refused").string() + "'/\"$2.$3\" ] && exit 0\n";
      script += "mkdir -p " + values + "\n" + "if [ \"$1\" = set ]; then printf '%s\\n' \"$4\" > " +
                values +
                "/\"$2.$3\"; fi\n"
                "if [ \"$1\" = reset ]; then if [ -f " +
                defaults + "/\"$2.$3\" ]; then cp " + defaults + "/\"$2.$3\" " + values +
                "/\"$2.$3\"; else rm -f " + values + "/\"$2.$3\"; fi; fi\n";
    }
    script += "exit " + std::to_string(set_status) + "\n";
    stand_in("gsettings", script);
  }
  // From now on the store loses this key's writes (the tool still answers 0).
  void lose_writes_of(const std::string& schema, const std::string& key) const {
    spit(root_ / "refused" / (schema + "." + key), "");
  }
  void keep_writes_of(const std::string& schema, const std::string& key) const {
    fs::remove(root_ / "refused" / (schema + "." + key));
  }
  // What `gsettings get` prints for a key that holds its default.
  void give_default(const std::string& schema, const std::string& key, const std::string& printed) {
    spit(root_ / "defaults" / (schema + "." + key), printed);
    give_value(schema, key, printed);
  }
  // The calls that change the store, in order.
  std::vector<std::string> gsettings_writes() const {
    std::vector<std::string> writes;
    for (const std::string& call : gsettings_calls()) {
      if (!call.starts_with("[get]") && !call.starts_with("[list-recursively]")) {
        writes.push_back(call);
      }
    }
    return writes;
  }
  // The reads, in no particular order (they run at once): sorted.
  std::vector<std::string> gsettings_reads() const {
    std::vector<std::string> reads;
    for (const std::string& call : gsettings_calls()) {
      if (call.starts_with("[get]") || call.starts_with("[list-recursively]")) {
        reads.push_back(call);
      }
    }
    std::sort(reads.begin(), reads.end());
    return reads;
  }
  void give_value(const std::string& schema, const std::string& key, const std::string& printed) {
    spit(root_ / "values" / (schema + "." + key), printed);
  }
  // What `gsettings list-recursively <schema>` prints: its lines ("schema key
  // value") become the keys' own files.
  void give_listing(const std::string& schema, const std::string& printed) {
    for (const std::string& line : lines_of(printed)) {
      const std::size_t key_at = line.find(' ');
      const std::size_t value_at = line.find(' ', key_at + 1);
      if (line.substr(0, key_at) != schema || value_at == std::string::npos) continue;
      give_value(schema, line.substr(key_at + 1, value_at - key_at - 1),
                 line.substr(value_at + 1) + "\n");
    }
  }
  std::vector<std::string> gsettings_calls() const {
    return lines_of(slurp(root_ / "gsettings.log"));
  }

  // A `kill` that logs its arguments and then does the real thing.
  void logging_kill() const {
    stand_in("kill", "#!/bin/sh\necho \"$*\" >> '" + (root_ / "kill.log").string() +
                         "'\nexec /bin/kill \"$@\"\n");
  }
  std::vector<std::string> kill_calls() const { return lines_of(slurp(root_ / "kill.log")); }

 private:
  fs::path root_;
  std::string old_path_;
  std::optional<std::string> old_display_;
};

// A child process of the test, killed and reaped when the object goes. One that
// cannot start fails the test and is never signalled (pid 0 would be our whole
// process group).
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, bool pipe_stdin = false) {
    std::vector<gchar*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
    argv.push_back(nullptr);
    GError* error = nullptr;
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH |
                                                G_SPAWN_STDOUT_TO_DEV_NULL);
    const bool started =
        g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, &pid_,
                                 pipe_stdin ? &stdin_ : nullptr, nullptr, nullptr, &error);
    if (!started || pid_ <= 0) {
      ADD_FAILURE() << "cannot start " << (args.empty() ? "(nothing)" : args[0]) << ": "
                    << (error != nullptr ? error->message : "no process");
      pid_ = 0;
      reaped_ = true;  // nothing to signal or reap
    }
    if (error != nullptr) g_error_free(error);
  }
  ~Child() {
    if (stdin_ >= 0) close(stdin_);
    if (!reaped_ && pid_ > 0) {
      ::kill(pid_, SIGTERM);  // lets a stand-in inhibitor end its sleep
      if (!ended_within(1000)) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
  }
  bool started() const { return pid_ > 0; }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Waits up to `ms` for the child to end; true when it did (it is reaped then).
  bool ended_within(int ms) {
    if (pid_ <= 0) return false;
    for (int waited = 0; !reaped_ && waited <= ms; waited += 10) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
      if (!reaped_) g_usleep(10000);
    }
    return reaped_;
  }

  // Waits until /proc shows the program it was started with (past exec and, for
  // a script, past the interpreter's start).
  // Waits until the child has become `program` (a wrapper such as setpriv has run
  // its exec), not merely until its command line mentions it.
  void wait_until_program(const std::string& program) const {
    for (int i = 0; i < 300; ++i) {
      if (brixel::testing::proc::read(pid_, "cmdline").rfind(program + '\0', 0) == 0) return;
      g_usleep(10000);
    }
  }

  void wait_until_running(const std::string& expected_in_cmdline) const {
    for (int i = 0; i < 300; ++i) {
      if (brixel::testing::proc::read(pid_, "cmdline").find(expected_in_cmdline) !=
          std::string::npos)
        return;
      g_usleep(10000);
    }
  }

 private:
  GPid pid_ = 0;
  gint stdin_ = -1;
  bool reaped_ = false;
};

// The pid of a process that has already ended and been reaped.
inline std::uint32_t pid_of_ended_process() {
  Child child({"true"});
  child.ended_within(5000);
  return static_cast<std::uint32_t>(child.pid());
}

// Stands in for a live power-key inhibitor: a script named systemd-inhibit that
// sleeps until terminated.
inline constexpr const char* kInhibitorScript =
    "#!/bin/sh\ntrap 'kill $! 2>/dev/null; exit 0' TERM\nsleep 600 </dev/null >/dev/null 2>&1 &\n"
    "wait\n";

// The inhibitor as this version starts it, or (with `earlier`) as earlier versions
// did, holding the power key alone.
inline std::vector<std::string> inhibitor_arguments(const std::string& program,
                                                    bool earlier = false) {
  return {program,
          earlier ? "--what=handle-power-key"
                  : "--what=handle-power-key:handle-suspend-key:handle-hibernate-key",
          "--who=Brixel",
          "--why=brixel active",
          "--mode=block",
          "sleep",
          "infinity"};
}

}  // namespace brixel::lock::testing
