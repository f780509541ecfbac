#include "lock/session/self_heal.h"

#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "common/log_line.h"
#include "lock/process/process.h"
#include "lock/record/recovery_file.h"
#include "lock/session/settings_worker.h"
#include "lock/settings/desktop_settings.h"
#include "lock/settings/kde_holds.h"
#include "lock/x11/keymap_guard.h"

namespace brixel::lock::self_heal {
namespace {

using recovery_file::Claim;
using recovery_file::FileLock;
using recovery_file::Loaded;
using recovery_record::State;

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
    const std::optional<std::string> kept = recovery_file::keep_rejected(bytes);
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
    recovery_file::clear();
    return true;
  }
  log_line("self-heal could not give back " + settings::describe_failed(back) +
           "; the recovery file keeps them for the next start");
  back.left->pid = state.pid;  // still the gone writer's: any later start retries
  if (!recovery_file::write_state(*back.left)) {
    log_line("the recovery file keeps every value of the crashed lock");
  }
  return false;
}

}  // namespace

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
  const Loaded seen = recovery_file::load();
  if (seen.kind == Loaded::absent) return !recovery_file::unreadable_is_owed();
  if (seen.kind == Loaded::record && writer_running(seen.state->pid)) return true;
  int fd = -1;
  // Another Brixel is healing or locking: its answer is waited for, within a bound.
  if (recovery_file::take_file_lock(fd, patience) == FileLock::busy) {
    log_line("another Brixel is still giving back or locking the settings of " + seen.file +
             "; nothing was done here");
    return false;
  }
  const Claim held(fd);
  // Read again under the lock: another Brixel may have healed it meanwhile.
  const Loaded now = recovery_file::load_for_heal();
  if (now.kind == Loaded::unsafe) return false;
  if (now.kind != Loaded::record) return !recovery_file::unreadable_is_owed();
  if (writer_running(now.state->pid)) return true;
  const bool all_back = heal(*now.state, now.bytes);
  return all_back && !recovery_file::unreadable_is_owed();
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
  if (recovery_file::take_file_lock(fd, patience) == FileLock::busy) {
    log_line(
        "another Brixel is locking this desktop or giving its settings back; this lock is refused");
    return std::nullopt;
  }
  Claim claim(fd);
  const Loaded loaded = recovery_file::load_for_heal();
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

}  // namespace brixel::lock::self_heal
