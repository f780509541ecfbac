// The children of one lock and of one unlock, run back to back from a tiny process
// with posix_spawn: the time these children take on their own is the floor for the
// program's `lock` and `unlock`.
//
// Lock: read the overlay key, the 51 shortcuts, the keyboard options and the
// power-button action; then clear or set each, starting the power-key inhibitor (not
// waited for) before the last: 108 waited-for `gsettings` runs. Unlock: write every
// saved value back, `kill` the inhibitor: 55 runs.
//
// Prints one JSON line: {"lock_ms":L,"unlock_ms":U,"lock_children":N,"unlock_children":M,
// "lock_cpu_ms":C,"unlock_cpu_ms":D}; C and D are this process's own CPU time (the
// spawning and waiting), without its children's.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "lock/settings/desktop_settings.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace {

struct Key {
  std::string schema;
  std::string key;
};

const Key kOverlayKey{"org.gnome.mutter", "overlay-key"};
const Key kXkbOptions{"org.gnome.desktop.input-sources", "xkb-options"};
const Key kPowerButton{"org.gnome.settings-daemon.plugins.power", "power-button-action"};

int g_children = 0;

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double own_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Starts a child found on PATH; with `actions` null it shares our standard streams.
std::optional<pid_t> spawn(std::vector<std::string> args, posix_spawn_file_actions_t* actions) {
  ++g_children;
  auto argv = argv_of(args);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return {};
  return pid;
}

bool wait_ok(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run(std::vector<std::string> args) {
  if (auto pid = spawn(std::move(args), nullptr)) wait_ok(*pid);
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Reads standard output and standard error to their ends, as a settings read does.
std::string drain(int out_fd, int err_fd) {
  std::string out;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  char buffer[4096];
  while (open_fds > 0 && poll(fds, 2, -1) >= 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        if (i == 0) out.append(buffer, static_cast<size_t>(n));
      } else {
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  return out;
}

std::optional<std::string> read_setting(const Key& key) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  auto pid = spawn({"gsettings", "get", key.schema, key.key}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  std::string text = pid ? drain(out[0], err[0]) : "";
  close(out[0]);
  close(err[0]);
  if (!pid || !wait_ok(*pid)) return {};
  return trim(text);
}

void write_setting(const Key& key, const std::string& value) {
  run({"gsettings", "set", key.schema, key.key, value});
}

void reset_setting(const Key& key) {
  run({"gsettings", "reset", key.schema, key.key});
}

// "['a', 'b']" -> {a, b}; anything else (such as "@as []") is the empty list.
std::vector<std::string> parse_options(const std::string& saved) {
  std::vector<std::string> options;
  const std::string text = trim(saved);
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return options;
  const std::string inner = text.substr(1, text.size() - 2);
  size_t start = 0;
  while (start <= inner.size()) {
    size_t comma = inner.find(',', start);
    if (comma == std::string::npos) comma = inner.size();
    std::string piece = trim(inner.substr(start, comma - start));
    while (!piece.empty() && piece.front() == '\'') piece.erase(0, 1);
    while (!piece.empty() && piece.back() == '\'') piece.pop_back();
    while (!piece.empty() && piece.front() == '"') piece.erase(0, 1);
    while (!piece.empty() && piece.back() == '"') piece.pop_back();
    if (!piece.empty()) options.push_back(piece);
    start = comma + 1;
  }
  return options;
}

std::string options_with_ours(const std::string& saved) {
  auto options = parse_options(saved);
  for (const char* ours : {"caps:none", "numpad:none"}) {
    bool present = false;
    for (const auto& o : options) present = present || o == ours;
    if (!present) options.emplace_back(ours);
  }
  std::string value = "[";
  for (size_t i = 0; i < options.size(); ++i) value += (i ? ", '" : "'") + options[i] + "'";
  return value + "]";
}

struct Saved {
  std::optional<std::string> overlay_key;
  std::vector<std::pair<Key, std::string>> shortcuts;
  std::string xkb_options;
  std::optional<pid_t> inhibitor;
  std::optional<std::string> power_button;
};

std::optional<pid_t> start_inhibitor() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  auto pid = spawn(brixel::lock::settings::inhibitor_command(), &actions);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Every value is read before the first one changes, as the program does, so a crash
// at any point leaves values to restore.
Saved lock_children() {
  Saved saved;
  saved.overlay_key = read_setting(kOverlayKey);
  for (const auto& [schema, name, locked] : brixel::lock::settings::kShortcutTable) {
    const Key key{std::string(schema), std::string(name)};
    if (auto value = read_setting(key)) saved.shortcuts.emplace_back(key, *value);
  }
  saved.xkb_options = read_setting(kXkbOptions).value_or("");
  saved.power_button = read_setting(kPowerButton);

  write_setting(kOverlayKey, "");
  for (const auto& [schema, name, locked] : brixel::lock::settings::kShortcutTable) {
    write_setting(Key{std::string(schema), std::string(name)}, std::string(locked));
  }
  write_setting(kXkbOptions, options_with_ours(saved.xkb_options));
  saved.inhibitor = start_inhibitor();
  write_setting(kPowerButton, "nothing");
  return saved;
}

void unlock_children(const Saved& saved) {
  if (saved.overlay_key) {
    write_setting(kOverlayKey, *saved.overlay_key);
  } else {
    reset_setting(kOverlayKey);
  }
  for (const auto& [key, value] : saved.shortcuts) write_setting(key, value);
  if (saved.xkb_options.empty() || saved.xkb_options == "@as []") {
    reset_setting(kXkbOptions);
  } else {
    write_setting(kXkbOptions, saved.xkb_options);
  }
  if (saved.inhibitor) run({"kill", std::to_string(*saved.inhibitor)});
  if (saved.power_button) {
    write_setting(kPowerButton, *saved.power_button);
  } else {
    reset_setting(kPowerButton);
  }
}

}  // namespace

int main() {
  const double lock_cpu = own_cpu_ms();
  const double lock_start = now_ms();
  const Saved saved = lock_children();
  const double lock_ms = now_ms() - lock_start;
  const double lock_cpu_ms = own_cpu_ms() - lock_cpu;
  const int lock_count = g_children;

  g_children = 0;
  const double unlock_cpu = own_cpu_ms();
  const double unlock_start = now_ms();
  unlock_children(saved);
  const double unlock_ms = now_ms() - unlock_start;
  const double unlock_cpu_ms = own_cpu_ms() - unlock_cpu;

  if (saved.inhibitor) waitpid(*saved.inhibitor, nullptr, 0);  // killed above
  std::printf(
      "{\"lock_ms\":%.2f,\"unlock_ms\":%.2f,\"lock_children\":%d,\"unlock_children\":%d,"
      "\"lock_cpu_ms\":%.2f,\"unlock_cpu_ms\":%.2f}\n",
      lock_ms, unlock_ms, lock_count, g_children, lock_cpu_ms, unlock_cpu_ms);
  return 0;
}
