#include "lock/session.h"

#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/english_messages.h"
#include "lock/channel.h"
#include "lock/desktop_settings.h"
#include "lock/dirty_state.h"
#include "lock/grab.h"
#include "lock/log_line.h"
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
  } catch (...) {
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
std::string refuse_lock() {
  settings::restore();
  dirty_state::clear();
  return "no_permission";
}

}  // namespace

std::string lock_input() {
  std::lock_guard control_lock(CONTROL.mutex);
  if (CONTROL.value) return "ok";
  if (wayland_session()) log_line(kWaylandNotice);

  settings::suspend();

  Channel<bool> report = make_channel<bool>(1);
  Channel<Stop> stop = make_channel<Stop>();
  std::optional<std::thread> grab_thread =
      start_grab_thread(std::move(stop.receiver), std::move(report.sender));
  if (!grab_thread) return refuse_lock();

  const std::optional<bool> grabbed = report.receiver.receive();
  if (grabbed.value_or(false)) {
    // LOCKED is already up: the grab thread raised it before it reported.
    CONTROL.value.emplace(std::move(stop.sender), std::move(*grab_thread));
    dirty_state::write_from_memory();
    return "ok";
  }
  grab_thread->join();
  return refuse_lock();
}

bool session_open() {
  std::lock_guard control_lock(CONTROL.mutex);
  return CONTROL.value.has_value();
}

void unlock_input() {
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

  settings::restore();
  dirty_state::clear();
}

}  // namespace brixel::lock
