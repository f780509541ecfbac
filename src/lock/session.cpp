#include "lock/session.h"

#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/english_messages.h"
#include "common/log_line.h"
#include "diag/diag.h"
#include "lock/channel.h"
#include "lock/desktop_settings.h"
#include "lock/recovery_file.h"
#include "lock/grab.h"
#include "lock/native_hold.h"
#include "lock/saved_values.h"

namespace brixel::lock {

std::atomic<bool> LOCKED{false};

namespace {

// An open session: how to stop its grab loop and the thread that runs it.
struct Control {
  Sender<Stop> stop;
  std::thread grab_thread;  // not joinable once joined

  Control(Sender<Stop> stop_end, std::thread thread)
      : stop(std::move(stop_end)), grab_thread(std::move(thread)) {}
  Control(Control&&) noexcept = default;
  Control& operator=(Control&&) = delete;
  ~Control() {
    // Releasing a record never waits for its thread.
    if (grab_thread.joinable()) grab_thread.detach();
  }
};

// Present exactly while a session is open. Taken before any saved-value lock.
Guarded<std::optional<Control>> CONTROL;

// The display's own hold, where there is one. Main thread only, like the commands.
NativeHold* NATIVE_HOLD = nullptr;

// Raised while `lock_input` runs on this thread. The native hold may run the main
// loop while the person is asked, and a command arriving meanwhile must not wait
// for the CONTROL lock that its own thread already holds.
thread_local bool IN_LOCK_INPUT = false;

constexpr const char* kWaylandNotice =
    "Wayland session detected \u2014 attempting X11 grab via XWayland. Native Wayland clients "
    "will not be intercepted; this path is exploratory.";

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type != nullptr && std::strcmp(type, "wayland") == 0) return true;
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display != nullptr && g_utf8_validate(display, -1, nullptr);
}

// The thread body: nothing may escape it, so a grab that fails in an unexpected
// way simply ends, and the session sees its report channel close.
void grab_thread_body(Receiver<Stop> stop, Sender<bool> report) {
  try {
    run_grab(std::move(stop), std::move(report));
  } catch (const std::exception& error) {
    log_line(std::string("grab thread failed: ") + error.what());
  } catch (...) {
    log_line("grab thread failed");
  }
}

std::optional<std::thread> start_grab_thread(Receiver<Stop> stop, Sender<bool> report) {
  try {
    return std::thread(grab_thread_body, std::move(stop), std::move(report));
  } catch (const std::system_error& error) {
    const EnglishMessages english;
    log_line("failed to spawn grab thread: " + error.code().message());
    return std::nullopt;
  }
}

// A refused lock undoes its suspension at once, so nothing stays switched off and a
// retried lock saves the user's own values again, not ours.
std::string refuse_lock(SessionSteps& steps) {
  if (steps.restore_settings()) steps.clear_recovery_file();
  return "no_permission";
}

class DesktopSteps final : public SessionSteps {
 public:
  bool suspend_settings() override { return settings::suspend(); }
  bool restore_settings() override { return settings::restore(); }
  // The record made at the suspension stays if this one fails; its line is written.
  void write_recovery_file() override {
    [[maybe_unused]] bool ok = recovery_file::write_from_memory();
  }
  void clear_recovery_file() override { recovery_file::clear(); }
  std::optional<recovery_file::Claim> claim_recovery_file() override {
    return recovery_file::claim_for_lock();
  }
};

}  // namespace

SessionSteps& desktop_steps() {
  static DesktopSteps steps;
  return steps;
}

void set_native_hold(NativeHold* hold) {
  NATIVE_HOLD = hold;
}

std::string lock_input(SessionSteps& steps) {
  // A lock asked for while this one is still waiting for the display's answer is
  // refused rather than deadlocked; the first one answers for itself.
  if (IN_LOCK_INPUT) return "no_permission";
  IN_LOCK_INPUT = true;
  struct Leave {
    ~Leave() { IN_LOCK_INPUT = false; }
  } leave;

  std::lock_guard control_lock(CONTROL.mutex);
  if (CONTROL.value) return "ok";
  // Held until the answer: no other Brixel of this user suspends or writes the
  // recovery file meanwhile, and a file another run left is dealt with first.
  const std::optional<recovery_file::Claim> claim = steps.claim_recovery_file();
  if (!claim) return "no_permission";
  if (wayland_session()) log_line(kWaylandNotice);

  if (!steps.suspend_settings()) return "no_permission";

  // Where the display holds the input itself, its refusal refuses the lock; once it
  // holds, the X grab only adds the X clients (and may be missing altogether).
  const bool held_natively = NATIVE_HOLD != nullptr;
  if (held_natively && !NATIVE_HOLD->take()) return refuse_lock(steps);

  Channel<bool> report = make_channel<bool>(1);
  Channel<Stop> stop = make_channel<Stop>();
  std::optional<std::thread> grab_thread =
      start_grab_thread(std::move(stop.receiver), std::move(report.sender));
  const bool grabbed = grab_thread && report.receiver.receive().value_or(false);
  if (grabbed) {
    // LOCKED is already up: the grab thread raised it before it reported.
    CONTROL.value.emplace(std::move(stop.sender), std::move(*grab_thread));
    steps.write_recovery_file();
    return "ok";
  }
  if (grab_thread) grab_thread->join();
  if (!held_natively) return refuse_lock(steps);
  LOCKED.store(true);
  CONTROL.value.emplace(std::move(stop.sender), std::thread{});
  steps.write_recovery_file();
  return "ok";
}

void native_long_press_reached() {
  if (IN_LOCK_INPUT || !LOCKED.load()) return;
  log_line("long-press 2s reached, emitting auto-unlock");
  diag::emit_auto_unlock();
  LOCKED.store(false);
  {
    std::lock_guard control_lock(CONTROL.mutex);
    if (CONTROL.value) CONTROL.value->stop.send(Stop{});  // the X grab, if any, ends too
  }
  if (NATIVE_HOLD != nullptr) NATIVE_HOLD->release();
}

bool session_open() {
  if (IN_LOCK_INPUT) return false;
  std::lock_guard control_lock(CONTROL.mutex);
  return CONTROL.value.has_value();
}

void unlock_input(SessionSteps& steps) {
  if (IN_LOCK_INPUT) return;  // no session is open yet, and CONTROL is held here
  std::optional<Control> control;
  {
    std::lock_guard control_lock(CONTROL.mutex);
    if (CONTROL.value) control.emplace(std::move(*CONTROL.value));
    CONTROL.value.reset();
  }
  if (!control) return;

  LOCKED.store(false);
  control->stop.send(Stop{});  // fails harmlessly when the loop has already ended
  if (control->grab_thread.joinable()) control->grab_thread.join();
  if (NATIVE_HOLD != nullptr) NATIVE_HOLD->release();

  if (steps.restore_settings()) steps.clear_recovery_file();
}

}  // namespace brixel::lock
