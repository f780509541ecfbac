#include "lock/dirty_state.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <thread>

#include "common/log_line.h"
#include "common/read_file.h"
#include "lock/desktop_settings.h"
#include "lock/process.h"
#include "lock/xkb_controls.h"

namespace brixel::lock::recovery_file {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// --- Writing ----------------------------------------------------------------------

// One consistent copy of the saved values, locks taken in the fixed order.
State snapshot() {
  State state;
  state.pid = static_cast<std::uint32_t>(getpid());
  std::lock_guard<std::mutex> xkb(SAVED_XKB_OPTIONS.mutex);
  state.xkb_options = SAVED_XKB_OPTIONS.value;
  std::lock_guard<std::mutex> overlay(SAVED_OVERLAY_KEY.mutex);
  state.overlay_key = SAVED_OVERLAY_KEY.value;
  std::lock_guard<std::mutex> power(SAVED_POWER_BUTTON_ACTION.mutex);
  state.power_button_action = SAVED_POWER_BUTTON_ACTION.value;
  std::lock_guard<std::mutex> shortcuts(SAVED_SHORTCUTS.mutex);
  state.shortcuts = SAVED_SHORTCUTS.value;
  std::lock_guard<std::mutex> inhibit(INHIBIT_PID.mutex);
  state.inhibit_pid = INHIBIT_PID.value;
  std::lock_guard<std::mutex> accessibility(SAVED_ACCESSIBILITY.mutex);
  state.accessibility = SAVED_ACCESSIBILITY.value;
  std::lock_guard<std::mutex> controls(SAVED_XKB_CONTROLS.mutex);
  state.xkb_controls = SAVED_XKB_CONTROLS.value;
  return state;
}

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json setting_list(const std::vector<Shortcut>& settings) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Shortcut& s : settings) {
    nlohmann::ordered_json entry;
    entry["schema"] = s.schema;
    entry["key"] = s.key;
    entry["value"] = s.value;
    list.push_back(std::move(entry));
  }
  return list;
}

std::string encode(const State& state) {
  nlohmann::ordered_json json;
  json["pid"] = state.pid;
  json["xkb_options"] = or_null(state.xkb_options);
  json["overlay_key"] = or_null(state.overlay_key);
  json["power_button_action"] = or_null(state.power_button_action);
  json["shortcuts"] = setting_list(state.shortcuts);
  json["inhibit_pid"] = or_null(state.inhibit_pid);
  // Later members after the first six, so every earlier reader still reads the file.
  json["accessibility"] = setting_list(state.accessibility);
  json["xkb_controls"] = or_null(state.xkb_controls);
  // Compact, non-ASCII as UTF-8; the values are valid UTF-8 already.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void sync_directory(const fs::path& dir) {
  const std::string name = dir.empty() ? std::string(".") : dir.string();
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The bytes reach the disk under the temporary name first; the rename then swaps
// them in whole, and syncing the directory makes the swap itself survive a power cut.
void replace_file(const fs::path& final_path, std::string_view bytes) {
  const std::string temporary = final_path.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(temporary.c_str());
    return;
  }
  if (::rename(temporary.c_str(), final_path.c_str()) != 0) return;
  sync_directory(final_path.parent_path());
}

// --- Reading ----------------------------------------------------------------------

// Parses one JSON value, refusing a member name that repeats within an object
// (the parser itself would quietly keep the last one).
std::optional<Json> parse_without_duplicates(const std::string& text) {
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  Json::parser_callback_t watch = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  Json json = Json::parse(text, watch, /*allow_exceptions=*/false);
  if (json.is_discarded() || duplicate) return std::nullopt;
  return json;
}

// Missing and null both mean "absent"; false when the member has another type.
bool optional_string(const Json& object, const char* name, std::optional<std::string>& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool unsigned_32(const Json& value, std::uint32_t& out) {
  if (!value.is_number_unsigned()) return false;
  const auto id = value.get<std::uint64_t>();
  if (id > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(id);
  return true;
}

// Missing and null both mean "absent"; false when the member is not a 32-bit
// unsigned integer.
bool optional_number(const Json& object, const char* name, std::optional<std::uint32_t>& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  std::uint32_t value = 0;
  if (!unsigned_32(*it, value)) return false;
  out = value;
  return true;
}

bool required_string(const Json& object, const char* name, std::string& out) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool shortcut_list(const Json& value, std::vector<Shortcut>& out) {
  if (!value.is_array()) return false;
  for (const Json& entry : value) {
    Shortcut s;
    if (!entry.is_object() || !required_string(entry, "schema", s.schema) ||
        !required_string(entry, "key", s.key) || !required_string(entry, "value", s.value)) {
      return false;
    }
    out.push_back(std::move(s));
  }
  return true;
}

std::optional<State> decode(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  State state;
  auto pid = json.find("pid");
  auto shortcuts = json.find("shortcuts");
  if (pid == json.end() || !unsigned_32(*pid, state.pid)) return std::nullopt;
  if (shortcuts == json.end() || !shortcut_list(*shortcuts, state.shortcuts)) return std::nullopt;
  if (!optional_string(json, "xkb_options", state.xkb_options) ||
      !optional_string(json, "overlay_key", state.overlay_key) ||
      !optional_string(json, "power_button_action", state.power_button_action)) {
    return std::nullopt;
  }
  if (!optional_number(json, "inhibit_pid", state.inhibit_pid)) return std::nullopt;
  auto accessibility = json.find("accessibility");
  if (accessibility != json.end() && !shortcut_list(*accessibility, state.accessibility)) {
    return std::nullopt;
  }
  if (!optional_number(json, "xkb_controls", state.xkb_controls)) return std::nullopt;
  return state;
}

// --- Self-heal --------------------------------------------------------------------

// The writer still runs only if it is a Brixel of this user. After a reboot its
// pid may name anything, and this very process (which has written nothing yet)
// cannot be the writer.
bool writer_running(std::uint32_t pid) {
  const auto id = static_cast<pid_t>(pid);
  return id != getpid() && pid_alive(pid) && process::owned_by_this_user(id) &&
         process::runs_brixel_executable(id);
}

// The crashed run's power-key inhibitor: this user's, and its command line ends in
// the inhibitor's arguments right after a `systemd-inhibit` (itself, or the script
// an interpreter runs). A run of an earlier version held the power key alone.
bool is_power_key_inhibitor(std::uint32_t pid) {
  using settings::kInhibitorArguments;
  const auto id = static_cast<pid_t>(pid);
  if (!process::owned_by_this_user(id)) return false;
  const std::vector<std::string> args = process::command_line(id);
  if (args.size() < kInhibitorArguments.size() + 1) return false;
  const std::size_t first = args.size() - kInhibitorArguments.size();
  const std::string& what = args[first];
  if (what != kInhibitorArguments[0] && what != settings::kEarlierInhibitorWhat) return false;
  for (std::size_t i = 1; i < kInhibitorArguments.size(); ++i) {
    if (args[first + i] != kInhibitorArguments[i]) return false;
  }
  std::unique_ptr<gchar, decltype(&g_free)> program(g_path_get_basename(args[first - 1].c_str()),
                                                    &g_free);
  return std::string_view(program.get()) == settings::kInhibitorProgram;
}

// Its own order and sources, unlike the unlock: every value comes from the file,
// the in-memory slots are left alone, and only the two summary lines are written.
void heal(const State& state) {
  log_line("dirty exit detected (writer pid " + std::to_string(state.pid) +
           " not running); restoring state");

  settings::put_back_xkb_options(state.xkb_options);
  settings::put_back_overlay_key(state.overlay_key);
  settings::put_back_power_button_action(state.power_button_action);
  settings::put_back_keys(state.shortcuts);
  // As the unlock does: the accessibility settings, then the keyboard's controls.
  settings::put_back_keys(state.accessibility);
  if (state.xkb_controls) xkb::write_enabled_controls(xkb::kAccessXControls, *state.xkb_controls);

  if (const auto inhibitor = state.inhibit_pid) {
    if (pid_alive(*inhibitor) && is_power_key_inhibitor(*inhibitor)) {
      process::terminate(static_cast<pid_t>(*inhibitor));
    }
  }
  log_line("self-heal restored xkb, overlay-key, power-action, and " +
           std::to_string(state.shortcuts.size()) + " shortcuts");
  clear();
}

enum class FileLock { taken, busy, unavailable };

// "dirty.lock" beside the file, locked exclusively. Another Brixel holds it only
// while it locks (about a second); one that keeps it longer is taken to be locking.
FileLock take_file_lock(int& fd_out) {
  fd_out = -1;
  const std::optional<std::string> file = path();
  if (!file) return FileLock::unavailable;
  const fs::path dir = fs::path(*file).parent_path();
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  const int fd = ::open((dir / "dirty.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return FileLock::unavailable;
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_out = fd;
      return FileLock::taken;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ::close(fd);
      return FileLock::unavailable;  // a file system without locks: go on unguarded
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return FileLock::busy;
    }
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

std::optional<std::string> path() {
  fs::path base;
  if (const char* state_home = std::getenv("XDG_STATE_HOME")) {
    base = state_home;
  } else if (const char* home = std::getenv("HOME")) {
    base = fs::path(home) / ".local/state";
  } else {
    return std::nullopt;
  }
  return (base / "brixel/dirty.json").string();
}

void write_from_memory() {
  const State state = snapshot();
  const std::optional<std::string> file = path();
  if (!file) return;
  const fs::path final_path(*file);
  std::error_code ignored;
  fs::create_directories(final_path.parent_path(), ignored);
  replace_file(final_path, encode(state));
}

std::optional<State> read() {
  const std::optional<std::string> file = path();
  if (!file) return std::nullopt;
  const std::optional<std::string> bytes = read_whole_file(*file);
  if (!bytes) return std::nullopt;
  return parse(*bytes);
}

std::optional<State> parse(std::string_view text) {
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) return std::nullopt;
  // The parser would skip a byte-order mark; the file never has one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  const std::optional<Json> json = parse_without_duplicates(std::string(text));
  if (!json) return std::nullopt;
  return decode(*json);
}

void clear() {
  if (const std::optional<std::string> file = path()) ::unlink(file->c_str());
}

bool pid_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  const process::Outcome probe =
      process::run_discarding_output({"kill", "-0", std::to_string(pid)});
  // Without a `kill` to run, ask the kernel: guessing "gone" would undo the
  // settings of a lock that is still running.
  if (!probe.wait_status) return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  return probe.success();
}

void self_heal_if_dirty() {
  // The common case, no file or a running writer, costs one read and takes no lock.
  const std::optional<State> seen = read();
  if (!seen || writer_running(seen->pid)) return;
  int fd = -1;
  if (take_file_lock(fd) == FileLock::busy) return;  // another Brixel is healing or locking
  const Claim held(fd);
  // Read again under the lock: another Brixel may have healed it meanwhile.
  const std::optional<State> state = read();
  if (!state || writer_running(state->pid)) return;
  heal(*state);
}

std::optional<Claim> claim_for_lock() {
  int fd = -1;
  if (take_file_lock(fd) == FileLock::busy) {
    log_line("another Brixel is locking this desktop; this lock is refused");
    return std::nullopt;
  }
  Claim claim(fd);
  if (const std::optional<State> state = read()) {
    if (writer_running(state->pid)) {
      log_line("Brixel (pid " + std::to_string(state->pid) +
               ") holds a lock on this desktop; this lock is refused");
      return std::nullopt;
    }
    heal(*state);
  }
  return claim;
}

}  // namespace brixel::lock::recovery_file
