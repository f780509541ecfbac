#include "lock/recovery_file.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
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
#include <system_error>
#include <thread>

#include "common/log_line.h"
#include "lock/desktop_settings.h"
#include "lock/kde_holds.h"
#include "lock/key_actions_record.h"
#include "lock/process.h"
#include "lock/settings_worker.h"
#include "lock/x11/keymap_guard.h"
#include "lock/x11/xkb_controls.h"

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
                             SAVED_DEFAULTS.mutex, SAVED_KEY_ACTIONS.mutex, KDE_HOLDS.mutex);
  state.xkb_options = SAVED_XKB_OPTIONS.value;
  state.overlay_key = SAVED_OVERLAY_KEY.value;
  state.power_button_action = SAVED_POWER_BUTTON_ACTION.value;
  state.shortcuts = SAVED_SHORTCUTS.value;
  state.inhibit_pid = INHIBIT_PID.value;
  state.accessibility = SAVED_ACCESSIBILITY.value;
  state.xkb_controls = SAVED_XKB_CONTROLS.value;
  state.defaults = SAVED_DEFAULTS.value;
  state.key_actions = SAVED_KEY_ACTIONS.value;
  state.kde_holds = KDE_HOLDS.value;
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
  if (!state.kde_holds.empty()) json["kde_holds"] = state.kde_holds;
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
// them in whole. Every failure leaves the previous file as it was. The temporary
// file is made new, never opened through whatever stands at its name (a link there
// would have us write through it).
bool replace_file(const fs::path& final_path, std::string_view bytes) {
  const std::string temporary = final_path.string() + ".tmp";
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    log_failure(final_path, "create", errno);
    return false;
  }
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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

// The state folder, made 0700 where it is missing. Only the user's own folder, that
// no one else may write to, is used: a record there is never written or obeyed
// otherwise. One an earlier version made readable by others is narrowed to 0700.
// The line saying why not, when not.
std::optional<std::string> safe_state_folder(const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir.parent_path(), error);
  if (error) return "cannot create the folder of the recovery file: " + error.message();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot create the folder of the recovery file: " + error_text(errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return "cannot create the folder of the recovery file: " + error_text(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return "cannot create the folder of the recovery file: " + error_text(ENOTDIR);
  }
  if (st.st_uid != ::getuid()) {
    return "the folder of the recovery file " + dir.string() + " belongs to user " +
           std::to_string(st.st_uid) + ", not to this one; it is not used";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "the folder of the recovery file " + dir.string() +
           " may be written by other users; it is not used until it is made private "
           "(chmod 700)";
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return "cannot make the folder of the recovery file " + dir.string() +
           " private: " + error_text(errno);
  }
  return std::nullopt;
}

// Moves `from` aside under `name` (".2", ".3" ... added while taken), never over
// another file; the name it got.
std::optional<std::string> set_aside(const fs::path& from, const std::string& name) {
  for (int n = 1; n <= 100; ++n) {
    const std::string to = name + (n == 1 ? "" : "." + std::to_string(n));
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return to;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
    // A file system without RENAME_NOREPLACE: a link never replaces either.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return to;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// A new file `name` (or ".2", ...) holding `bytes`; the name it got.
std::optional<std::string> keep_copy(const std::string& name, std::string_view bytes) {
  for (int n = 1; n <= 100; ++n) {
    const std::string to = name + (n == 1 ? "" : "." + std::to_string(n));
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return std::nullopt;
    const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
    ::close(fd);
    if (written) return to;
    ::unlink(to.c_str());
    return std::nullopt;
  }
  return std::nullopt;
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
  later_member(json, "kde_holds", state.kde_holds, member_names, ignored);
  return state;
}

// What stands at the record's name.
struct Loaded {
  enum Kind { absent, record, unreadable, oversized, unsafe } kind = absent;
  std::string file;
  std::optional<State> state;
  std::string bytes;
  std::vector<std::string> ignored;
  std::string why;  // unsafe: the line; unreadable: the error, if any
};

// Moves nothing: setting aside is for whoever holds "dirty.lock" (the folder may be
// narrowed to 0700). Anything but a regular file (a folder, a link) is no record of
// ours; a write replaces it.
Loaded load() {
  Loaded loaded;
  const std::optional<std::string> file = path();
  if (!file) return loaded;
  loaded.file = *file;
  const int fd = ::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return loaded;
    loaded.kind = Loaded::unreadable;
    loaded.why = error_text(errno);
    return loaded;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return loaded;
  }
  if (const std::optional<std::string> unsafe = safe_state_folder(fs::path(*file).parent_path())) {
    ::close(fd);
    loaded.kind = Loaded::unsafe;
    loaded.why = *unsafe;
    return loaded;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      loaded.why = error_text(errno);
      break;
    }
    if (n == 0) break;
    loaded.bytes.append(buffer, static_cast<std::size_t>(n));
    if (loaded.bytes.size() > kMaxRecordBytes) {
      ::close(fd);
      loaded.kind = Loaded::oversized;
      return loaded;
    }
  }
  ::close(fd);
  if (loaded.why.empty()) loaded.state = parse(loaded.bytes, &loaded.ignored);
  loaded.kind = loaded.state ? Loaded::record : Loaded::unreadable;
  return loaded;
}

std::string unreadable_name(const std::string& file) {
  return file + ".unreadable";
}

std::string rejected_name(const std::string& file) {
  return file + ".rejected";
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
// order it was given back; "; 4 window-manager preferences" after them when any
// came back.
std::string came_back(const settings::GivenBack& back) {
  std::vector<std::string> parts;
  if (back.xkb_options) parts.emplace_back("xkb");
  if (back.overlay_key) parts.emplace_back("overlay-key");
  if (back.power_button_action) parts.emplace_back("power-action");
  const std::string preferences = back.preferences == 0 ? ""
                                                        : "; " + std::to_string(back.preferences) +
                                                              " window-manager preferences";
  const std::string shortcuts = std::to_string(back.shortcuts) + " shortcuts";
  if (parts.empty()) return shortcuts + preferences;
  std::string text;
  for (const std::string& part : parts) text += part + ", ";
  return text + "and " + shortcuts + preferences;
}

// Its own order and sources, unlike the unlock: every value comes from the file,
// the in-memory slots are left alone. The file goes only when every value read back
// as saved; otherwise it keeps just those that did not, for the next try.
bool heal(const State& recorded, std::string_view bytes) {
  log_line("dirty exit detected (writer pid " + std::to_string(recorded.pid) +
           " not running); restoring state");
  State state = recorded;
  if (const std::vector<std::string> foreign = settings::admit(state); !foreign.empty()) {
    std::string names;
    for (const std::string& name : foreign) names += (names.empty() ? "" : ", ") + name;
    const std::optional<std::string> file = path();
    const std::optional<std::string> kept =
        file ? keep_copy(rejected_name(*file), bytes) : std::nullopt;
    log_line("the recovery file names " + std::to_string(foreign.size()) +
             " entries no lock writes (" + names + "); they are not given back" +
             (kept ? ", and the file as it was is kept as " + *kept : std::string()));
  }
  if (!state.key_actions.empty() && give_back(state.key_actions)) {
    log_line("self-heal gave the keymaps back their grab-break, terminate and VT-switch keys");
  }
  settings::GivenBack back = settings::give_back_record(state);
  for (const std::string& name : state.kde_holds) {
    if (kde::known(name)) ++back.checked;
  }
  if (const std::vector<std::string> kde_left = kde::give_back(state.kde_holds);
      !kde_left.empty()) {
    if (!back.left) back.left = State{};
    back.left->kde_holds = kde_left;
    back.failed.insert(back.failed.end(), kde_left.begin(), kde_left.end());
  }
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
  if (safe_state_folder(dir)) return FileLock::unavailable;
  const int fd =
      ::open((dir / "dirty.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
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

// Under "dirty.lock": what stands at the record's name, an unreadable or oversized
// file set aside (with its line) and a record from an unsafe folder refused.
Loaded load_for_heal() {
  Loaded loaded = load();
  switch (loaded.kind) {
    case Loaded::unreadable:
      if (const auto aside = set_aside(loaded.file, unreadable_name(loaded.file))) {
        log_line("the recovery file " + loaded.file + " cannot be read" +
                 (loaded.why.empty() ? std::string() : " (" + loaded.why + ")") +
                 "; it is kept as " + *aside +
                 ", and its settings may still be owed: check them, then remove it");
      } else {
        log_line("the recovery file " + loaded.file +
                 " cannot be read, nor set aside: " + error_text(errno));
      }
      break;
    case Loaded::oversized:
      if (const auto aside = set_aside(loaded.file, rejected_name(loaded.file))) {
        log_line("the recovery file " + loaded.file + " is larger than any lock writes (over " +
                 std::to_string(kMaxRecordBytes) + " bytes); it is not obeyed, and is kept as " +
                 *aside);
      } else {
        log_line("the recovery file " + loaded.file + " is larger than any lock writes, and " +
                 "cannot be set aside: " + error_text(errno));
      }
      break;
    case Loaded::unsafe:
      log_line(loaded.why);
      break;
    case Loaded::record:
      for (const std::string& name : loaded.ignored) {
        log_line("ignored the malformed member \"" + name + "\" of the recovery file " +
                 loaded.file);
      }
      break;
    case Loaded::absent:
      break;
  }
  return loaded;
}

// The line for a set-aside unreadable record, each time one is looked at.
bool unreadable_is_owed() {
  const std::optional<std::string> aside = unreadable_record();
  if (!aside) return false;
  log_line("the unreadable recovery file " + *aside +
           " may still hold settings to give back: check them, then remove it");
  return true;
}

}  // namespace

std::optional<std::string> unreadable_record() {
  const std::optional<std::string> file = path();
  if (!file) return std::nullopt;
  const fs::path dir = fs::path(*file).parent_path();
  const std::string prefix = fs::path(unreadable_name(*file)).filename().string();
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with(prefix)) return it->path().string();
  }
  return std::nullopt;
}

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
  if (const std::optional<std::string> unsafe = safe_state_folder(final_path.parent_path())) {
    // "cannot create the folder of the recovery file: why" names the file too.
    const std::string prefix = "cannot create the folder of the recovery file";
    log_line(unsafe->starts_with(prefix)
                 ? prefix + " " + final_path.string() + unsafe->substr(prefix.size())
                 : *unsafe);
    return false;
  }
  return replace_file(final_path, encode(state));
}

bool write_from_memory() {
  return write_state(snapshot());
}

std::optional<State> read() {
  const Loaded loaded = load();
  if (loaded.kind != Loaded::record) return std::nullopt;
  for (const std::string& name : loaded.ignored) {
    log_line("ignored the malformed member \"" + name + "\" of the recovery file " + loaded.file);
  }
  return loaded.state;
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

bool heal_if_dirty(std::chrono::milliseconds patience) {
  // The common case, no file or a running writer, costs one read and takes no lock.
  const Loaded seen = load();
  if (seen.kind == Loaded::absent) return !unreadable_is_owed();
  if (seen.kind == Loaded::record && writer_running(seen.state->pid)) return true;
  int fd = -1;
  // Another Brixel is healing or locking: its answer is waited for, within a bound.
  if (take_file_lock(fd, patience) == FileLock::busy) {
    log_line("another Brixel is still giving back or locking the settings of " + seen.file +
             "; nothing was done here");
    return false;
  }
  const Claim held(fd);
  // Read again under the lock: another Brixel may have healed it meanwhile.
  const Loaded now = load_for_heal();
  if (now.kind == Loaded::unsafe) return false;
  if (now.kind != Loaded::record) return !unreadable_is_owed();
  if (writer_running(now.state->pid)) return true;
  const bool all_back = heal(*now.state, now.bytes);
  return all_back && !unreadable_is_owed();
}

void self_heal_if_dirty() {
  // What did not come back stays in the file, and the line saying so is written.
  [[maybe_unused]] const bool all_back = heal_if_dirty();
}

void start_self_heal() {
  // An exit meanwhile leaves the file for the next start to finish.
  const bool posted = settings_worker::post([] {
    self_heal_if_dirty();
    return settings_worker::Then{};
  });
  if (!posted) {
    log_line(
        "cannot start giving back the settings of the recovery file; the next lock or "
        "`brixel --restore` gives them back");
  }
}

std::optional<Claim> claim_for_lock(std::chrono::milliseconds patience) {
  int fd = -1;
  if (take_file_lock(fd, patience) == FileLock::busy) {
    log_line(
        "another Brixel is locking this desktop or giving its settings back; this lock is refused");
    return std::nullopt;
  }
  Claim claim(fd);
  const Loaded loaded = load_for_heal();
  if (const std::optional<State>& state = loaded.state) {
    if (writer_running(state->pid)) {
      log_line("Brixel (pid " + std::to_string(state->pid) +
               ") holds a lock on this desktop; this lock is refused");
      return std::nullopt;
    }
    // What this heal cannot give back stays in the file; the lock takes those
    // values from there rather than from the store, which still shows ours.
    [[maybe_unused]] const bool all_back = heal(*state, loaded.bytes);
  }
  return claim;
}

}  // namespace brixel::lock::recovery_file
