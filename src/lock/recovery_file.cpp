#include "lock/recovery_file.h"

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
#include "lock/key_actions_record.h"
#include "lock/keymap_guard.h"
#include "lock/process.h"
#include "lock/xkb_controls.h"

namespace brixel::lock::recovery_file {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// --- Writing ----------------------------------------------------------------------

// One consistent copy of the saved values, every lock held at once (taken without
// deadlock whatever order another thread uses).
State snapshot() {
  State state;
  state.pid = static_cast<std::uint32_t>(getpid());
  const std::scoped_lock all(SAVED_XKB_OPTIONS.mutex, SAVED_OVERLAY_KEY.mutex,
                             SAVED_POWER_BUTTON_ACTION.mutex, SAVED_SHORTCUTS.mutex,
                             INHIBIT_PID.mutex, SAVED_ACCESSIBILITY.mutex, SAVED_XKB_CONTROLS.mutex,
                             SAVED_DEFAULTS.mutex, SAVED_KEY_ACTIONS.mutex);
  state.xkb_options = SAVED_XKB_OPTIONS.value;
  state.overlay_key = SAVED_OVERLAY_KEY.value;
  state.power_button_action = SAVED_POWER_BUTTON_ACTION.value;
  state.shortcuts = SAVED_SHORTCUTS.value;
  state.inhibit_pid = INHIBIT_PID.value;
  state.accessibility = SAVED_ACCESSIBILITY.value;
  state.xkb_controls = SAVED_XKB_CONTROLS.value;
  state.defaults = SAVED_DEFAULTS.value;
  state.key_actions = SAVED_KEY_ACTIONS.value;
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
  if (!state.defaults.empty()) {
    nlohmann::ordered_json keys = nlohmann::ordered_json::array();
    for (const SettingKey& k : state.defaults) {
      nlohmann::ordered_json entry;
      entry["schema"] = k.schema;
      entry["key"] = k.key;
      keys.push_back(std::move(entry));
    }
    json["defaults"] = std::move(keys);
  }
  if (!state.given_back.empty()) json["given_back"] = state.given_back;
  if (!state.key_actions.empty()) json["key_actions"] = key_actions_to_json(state.key_actions);
  // Compact, non-ASCII as UTF-8; the values are valid UTF-8 already.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string error_text(int error) {
  return g_strerror(error);
}

void log_failure(const fs::path& file, const std::string& what, int error) {
  log_line("cannot " + what + " the recovery file " + file.string() + ": " + error_text(error));
}

// The directory entry of the renamed file survives a power cut only once the
// directory itself is synced.
bool sync_directory(const fs::path& final_path) {
  const fs::path dir = final_path.parent_path();
  const std::string name = dir.empty() ? std::string(".") : dir.string();
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    log_failure(final_path, "sync the folder of", errno);
    return false;
  }
  const bool synced = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!synced) log_failure(final_path, "sync the folder of", error);
  return synced;
}

// The bytes reach the disk under the temporary name first; the rename then swaps
// them in whole. Every failure leaves the previous file as it was.
bool replace_file(const fs::path& final_path, std::string_view bytes) {
  const std::string temporary = final_path.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    log_failure(final_path, "create", errno);
    return false;
  }
  const char* failed = nullptr;
  int error = 0;
  if (!write_all(fd, bytes)) {
    failed = "write";
    error = errno;
  } else if (::fsync(fd) != 0) {
    failed = "sync";
    error = errno;
  }
  if (::close(fd) != 0 && failed == nullptr) {
    failed = "write";
    error = errno;
  }
  if (failed != nullptr) {
    log_failure(final_path, failed, error);
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), final_path.c_str()) != 0) {
    log_failure(final_path, "rename into place", errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return sync_directory(final_path);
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

bool setting_keys(const Json& value, std::vector<SettingKey>& out) {
  if (!value.is_array()) return false;
  for (const Json& entry : value) {
    SettingKey k;
    if (!entry.is_object() || !required_string(entry, "schema", k.schema) ||
        !required_string(entry, "key", k.key)) {
      return false;
    }
    out.push_back(std::move(k));
  }
  return true;
}

bool member_names(const Json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  for (const Json& entry : value) {
    if (!entry.is_string()) return false;
    out.push_back(entry.get<std::string>());
  }
  return true;
}

// A member added after the first six: earlier versions skip it, so a malformed one
// must not cost the values the rest of the file holds. It is ignored, and named.
template <typename T, typename Read>
void later_member(const Json& json, const char* name, T& out, Read read,
                  std::vector<std::string>* ignored) {
  auto it = json.find(name);
  if (it == json.end() || it->is_null()) return;
  T value{};
  if (read(*it, value)) {
    out = std::move(value);
  } else if (ignored != nullptr) {
    ignored->emplace_back(name);
  }
}

std::optional<State> decode(const Json& json, std::vector<std::string>* ignored) {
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
  later_member(json, "accessibility", state.accessibility, shortcut_list, ignored);
  later_member(
      json, "xkb_controls", state.xkb_controls,
      [](const Json& value, std::optional<std::uint32_t>& out) {
        std::uint32_t controls = 0;
        if (!unsigned_32(value, controls)) return false;
        out = controls;
        return true;
      },
      ignored);
  later_member(json, "defaults", state.defaults, setting_keys, ignored);
  later_member(json, "given_back", state.given_back, member_names, ignored);
  later_member(json, "key_actions", state.key_actions, key_actions_from_json, ignored);
  return state;
}

// --- Self-heal --------------------------------------------------------------------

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

// "xkb, overlay-key, power-action, and 3 shortcuts": what came back, in the
// order it was given back.
std::string came_back(const settings::GivenBack& back) {
  std::vector<std::string> parts;
  if (back.xkb_options) parts.emplace_back("xkb");
  if (back.overlay_key) parts.emplace_back("overlay-key");
  if (back.power_button_action) parts.emplace_back("power-action");
  const std::string shortcuts = std::to_string(back.shortcuts) + " shortcuts";
  if (parts.empty()) return shortcuts;
  std::string text;
  for (const std::string& part : parts) text += part + ", ";
  return text + "and " + shortcuts;
}

// Its own order and sources, unlike the unlock: every value comes from the file,
// the in-memory slots are left alone. The file goes only when every value read back
// as saved; otherwise it keeps just those that did not, for the next try.
bool heal(const State& state) {
  log_line("dirty exit detected (writer pid " + std::to_string(state.pid) +
           " not running); restoring state");
  if (!state.key_actions.empty() && give_back(state.key_actions)) {
    log_line("self-heal gave the keymaps back their grab-break, terminate and VT-switch keys");
  }
  settings::GivenBack back = settings::give_back_record(state);
  if (const auto inhibitor = state.inhibit_pid) {
    if (pid_alive(*inhibitor) && is_power_key_inhibitor(*inhibitor)) {
      process::terminate(static_cast<pid_t>(*inhibitor));
    }
  }
  if (back.anything_came_back()) log_line("self-heal restored " + came_back(back));
  if (!back.left) {
    clear();
    return true;
  }
  log_line("self-heal could not give back " + settings::describe_failed(back) +
           "; the recovery file keeps them for the next start");
  back.left->pid = state.pid;  // still the gone writer's: any later start retries
  if (!write_state(*back.left)) {
    log_line("the recovery file keeps every value of the crashed lock");
  }
  return false;
}

enum class FileLock { taken, busy, unavailable };

// "dirty.lock" beside the file, locked exclusively. Another Brixel holds it only
// while it locks (about a second); one that keeps it longer is taken to be locking.
FileLock take_file_lock(int& fd_out, std::chrono::milliseconds patience) {
  fd_out = -1;
  const std::optional<std::string> file = path();
  if (!file) return FileLock::unavailable;
  const fs::path dir = fs::path(*file).parent_path();
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  const int fd = ::open((dir / "dirty.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return FileLock::unavailable;
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + patience;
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
  // An empty or relative XDG_STATE_HOME is not a state directory (the base
  // directory rules): the default under HOME applies then.
  const char* state_home = std::getenv("XDG_STATE_HOME");
  if (state_home != nullptr && state_home[0] == '/') {
    base = state_home;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = fs::path(home) / ".local/state";
  } else {
    return std::nullopt;
  }
  return (base / "brixel/dirty.json").string();
}

bool write_state(const State& state) {
  const std::optional<std::string> file = path();
  if (!file) {
    log_line("cannot write the recovery file: neither XDG_STATE_HOME nor HOME names a folder");
    return false;
  }
  const fs::path final_path(*file);
  std::error_code error;
  fs::create_directories(final_path.parent_path(), error);
  if (error) {
    log_line("cannot create the folder of the recovery file " + final_path.string() + ": " +
             error.message());
    return false;
  }
  return replace_file(final_path, encode(state));
}

bool write_from_memory() {
  return write_state(snapshot());
}

std::optional<State> read() {
  const std::optional<std::string> file = path();
  if (!file) return std::nullopt;
  const std::optional<std::string> bytes = read_whole_file(*file);
  if (!bytes) return std::nullopt;
  std::vector<std::string> ignored;
  std::optional<State> state = parse(*bytes, &ignored);
  if (state) {
    for (const std::string& name : ignored) {
      log_line("ignored the malformed member \"" + name + "\" of the recovery file " + *file);
    }
  }
  return state;
}

std::optional<State> parse(std::string_view text, std::vector<std::string>* ignored) {
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) return std::nullopt;
  // The parser would skip a byte-order mark; the file never has one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  const std::optional<Json> json = parse_without_duplicates(std::string(text));
  if (!json) return std::nullopt;
  return decode(*json, ignored);
}

void clear() {
  const std::optional<std::string> file = path();
  // A missing file is what a clear wants; any other failure leaves a record behind.
  if (file && ::unlink(file->c_str()) != 0 && errno != ENOENT) {
    log_failure(*file, "remove", errno);
  }
}

// The writer still runs only if it is a Brixel of this user. After a reboot its
// pid may name anything, and this very process (which has written nothing yet)
// cannot be the writer.
bool writer_running(std::uint32_t pid) {
  const auto id = static_cast<pid_t>(pid);
  return id != getpid() && pid_alive(pid) && process::owned_by_this_user(id) &&
         process::runs_brixel_executable(id);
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

bool heal_if_dirty() {
  // The common case, no file or a running writer, costs one read and takes no lock.
  const std::optional<State> seen = read();
  if (!seen || writer_running(seen->pid)) return true;
  int fd = -1;
  // Another Brixel is healing or locking: it answers for the file.
  if (take_file_lock(fd, kClaimPatience) == FileLock::busy) return true;
  const Claim held(fd);
  // Read again under the lock: another Brixel may have healed it meanwhile.
  const std::optional<State> state = read();
  if (!state || writer_running(state->pid)) return true;
  return heal(*state);
}

void self_heal_if_dirty() {
  // What did not come back stays in the file, and the line saying so is written.
  [[maybe_unused]] const bool all_back = heal_if_dirty();
}

std::optional<Claim> claim_for_lock(std::chrono::milliseconds patience) {
  int fd = -1;
  if (take_file_lock(fd, patience) == FileLock::busy) {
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
    // What this heal cannot give back stays in the file; the lock takes those
    // values from there rather than from the store, which still shows ours.
    [[maybe_unused]] const bool all_back = heal(*state);
  }
  return claim;
}

}  // namespace brixel::lock::recovery_file
