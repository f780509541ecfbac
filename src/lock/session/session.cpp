#include "lock/session/session.h"

#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/english_messages.h"
#include "common/log_line.h"
#include "lock_events/lock_events.h"
#include "common/channel.h"
#include "lock/session/desktop_found.h"
#include "lock/session/desktop_probe.h"
#include "lock/settings/desktop_settings.h"
#include "lock/settings/kde_holds.h"
#include "lock/session/native_hold.h"
#include "lock/record/recovery_file.h"
#include "lock/record/saved_values.h"
#include "lock/session/self_heal.h"
#include "lock/session/settings_worker.h"
#include "lock/x11/grab.h"

namespace brixel::lock {

std::atomic<bool> LOCKED{false};

namespace {

// A grab thread with a way to tell, without joining it, whether its body is done.
struct GrabThread {
  std::thread thread;
  std::future<void> ended;

  GrabThread(std::thread running, std::future<void> body_ended)
      : thread(std::move(running)), ended(std::move(body_ended)) {}
  GrabThread(GrabThread&&) noexcept = default;
  GrabThread& operator=(GrabThread&&) = delete;
  // Letting go of a record never waits for its thread, not even at exit.
  ~GrabThread() {
    if (thread.joinable()) thread.detach();
  }

  // Waits for the body to end, at most `limit`; joins the thread if it did.
  bool join_within(std::chrono::milliseconds limit) {
    if (!thread.joinable()) return true;
    if (ended.valid() && ended.wait_for(limit) != std::future_status::ready) return false;
    thread.join();
    return true;
  }
};

// An open session: how to stop its grab loop, the thread that runs it (none where
// the native hold alone holds the input) and the exit code that ends it.
struct Control {
  Sender<Stop> stop;
  std::optional<GrabThread> grab;
  std::string exit_code;
  SessionSteps* steps;

  Control(Sender<Stop> stop_end, std::optional<GrabThread> grab_thread, std::string code,
          SessionSteps* session_steps)
      : stop(std::move(stop_end)),
        grab(std::move(grab_thread)),
        exit_code(std::move(code)),
        steps(session_steps) {}
};

// Present exactly while a session is open. Taken before any saved-value lock.
Guarded<std::optional<Control>> CONTROL;

using settings_worker::Then;
using SharedClaim = std::shared_ptr<recovery_file::Claim>;

// How far a lock has come on its way to its answer.
enum class Stage {
  preparing,  // its claim, the device probe and the suspension, on the settings thread
  asking,     // suspended; the native hold asks the compositor
  refusing,   // refused after the suspension: its settings go back before its answer
};

// What the main thread and the settings thread both know of one lock's preparation,
// behind its own mutex (never held while either waits for anything).
struct Preparation {
  std::mutex mutex;
  bool started = false;    // the settings thread has begun it
  bool withdrawn = false;  // given up: nothing starts, or what it suspended is undone
  bool suspended = false;  // it suspended the settings, and no one is undoing them yet
  SharedClaim claim;       // its claim on the recovery file, for the main thread
};

// A lock between its request and its answer: the steps to undo it with, how far it
// has come, its claim on the recovery file (once prepared), its exit code, every
// caller waiting for its answer, and the timer that refuses it when the settings of
// an earlier lock are still being given back. Main thread only.
struct PendingLock {
  SessionSteps* steps;
  LockMode mode;
  Stage stage;
  std::shared_ptr<Preparation> preparation;  // while preparing
  SharedClaim claim;
  std::string exit_code;
  std::vector<LockAnswer> answers;
  guint patience = 0;  // a main-context source, while preparing behind other work
};
std::optional<PendingLock> PENDING;

// The grab thread of the last session, still letting go of a keyboard whose keys
// are held: joined before the next lock starts one, or at exit. Main thread only.
std::optional<GrabThread> LETTING_GO;

// The reason of the most recent refused lock. Main thread only.
std::optional<Refusal> LAST_REFUSAL;

// The display's own hold, where there is one. Main thread only, like the commands.
NativeHold* NATIVE_HOLD = nullptr;

constexpr const char* kWaylandNotice =
    "Wayland session detected \u2014 attempting X11 grab via XWayland. Native Wayland clients "
    "will not be intercepted; this path is exploratory.";

constexpr char kExitCodeLetters[] = "acdefghjkmnprstuvwxy";
constexpr int kExitCodeLength = 8;

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type != nullptr && std::strcmp(type, "wayland") == 0) return true;
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display != nullptr && g_utf8_validate(display, -1, nullptr);
}

}  // namespace

namespace {

// The thread body: nothing may escape it, so a grab that fails in an unexpected
// way simply ends, and the session sees its report channel close.
void grab_thread_body(Receiver<Stop> stop, Sender<bool> report, GrabOptions options,
                      std::promise<void> ended) {
  try {
    run_grab(LOCKED, std::move(stop), std::move(report), std::move(options));
  } catch (const std::exception& error) {
    log_line(std::string("grab thread failed: ") + error.what());
  } catch (...) {
    log_line("grab thread failed with an exception that is not a std::exception");
  }
  ended.set_value();
}

std::optional<GrabThread> start_grab_thread(Receiver<Stop> stop, Sender<bool> report,
                                            GrabOptions options) {
  std::promise<void> ended;
  std::future<void> ended_future = ended.get_future();
  try {
    return GrabThread{std::thread(grab_thread_body, std::move(stop), std::move(report),
                                  std::move(options), std::move(ended)),
                      std::move(ended_future)};
  } catch (const std::system_error& error) {
    const EnglishMessages english;
    log_line("failed to spawn grab thread: " + error.code().message());
    return std::nullopt;
  }
}

// The one grab thread that may still run: a new one starts only once it has ended.
void join_letting_go() {
  if (!LETTING_GO) return;
  if (LETTING_GO->thread.joinable()) LETTING_GO->thread.join();
  LETTING_GO.reset();
}

// Answers every caller of one lock. The waiters are taken out first: an answer may
// start the next lock.
void answer_all(std::vector<LockAnswer> answers, const std::string& answer) {
  for (LockAnswer& waiting : answers) {
    if (waiting) waiting(answer);
  }
}

std::string refuse(Refusal reason) {
  log_line(refusal_line(reason));
  LAST_REFUSAL = reason;
  return "no_permission";
}

// A refused lock undoes its suspension at once, so nothing stays switched off and a
// retried lock saves the user's own values again, not ours. The record stays where
// a value did not come back: it names what the next start must still give back.
void undo_suspension(SessionSteps& steps) {
  if (steps.restore_settings()) steps.clear_recovery_file();
}

// Gives back what a lock suspended, on the settings thread after any job before it,
// holding `claim` (if any) until done; `then` runs on the main thread once the
// settings are back. Without a settings thread (never, once a lock has suspended: the
// thread lives on), here.
void give_back(SessionSteps& steps, SharedClaim claim, Then then = {}) {
  SessionSteps* const undo = &steps;
  const bool posted = settings_worker::post(
      [undo, claim, then]() -> Then {
        undo_suspension(*undo);
        return then;
      },
      then);
  if (posted) return;
  log_line("giving the settings back on the main thread instead");
  undo_suspension(steps);
  if (then) then();
}

void cancel_patience() {
  if (PENDING && PENDING->patience != 0) g_source_remove(PENDING->patience);
  if (PENDING) PENDING->patience = 0;
}

// The pending lock's end: it is taken out before anyone is answered.
void answer_pending(const std::string& answer) {
  if (!PENDING) return;
  cancel_patience();
  std::vector<LockAnswer> answers = std::move(PENDING->answers);
  PENDING.reset();  // lets go of the recovery file's claim
  answer_all(std::move(answers), answer);
}

// A lock refused after its suspension: answered once its settings are back, so its
// lines come in the order they always did and a retry saves the user's own values.
void refuse_pending(Refusal reason) {
  PENDING->stage = Stage::refusing;
  give_back(*PENDING->steps, std::move(PENDING->claim), [reason] {
    if (PENDING && PENDING->stage == Stage::refusing) answer_pending(refuse(reason));
  });
}

// The grab thread took key actions out of the keymaps, or put them back: the record
// learns of it while the session is open (until then, the session writes it once
// the grab is held; after it, the record is gone). Every record write of an open
// session holds CONTROL, so no two write the file at once.
void keymap_taken(const std::vector<TakenAction>& taken) {
  {
    std::lock_guard saved(SAVED_KEY_ACTIONS.mutex);
    SAVED_KEY_ACTIONS.value = taken;
  }
  std::lock_guard control_lock(CONTROL.mutex);
  if (CONTROL.value && CONTROL.value->steps != nullptr) CONTROL.value->steps->write_recovery_file();
}

// The last step of a lock, once the input is held natively or where there is no
// native hold: the X grab. Where the display holds the input itself, the X grab only
// adds the X clients (and may be missing altogether).
void grab_and_answer(bool held_natively) {
  SessionSteps& steps = *PENDING->steps;
  Channel<bool> report = make_channel<bool>(1);
  Channel<Stop> stop = make_channel<Stop>();
  std::optional<GrabThread> grab = start_grab_thread(
      std::move(stop.receiver), std::move(report.sender),
      GrabOptions{PENDING->exit_code, keymap_taken, !wayland_session(), !PENDING->mode.pointer});
  // A thread that cannot start is no held device: the lock says which it was.
  const Refusal reason = grab ? Refusal::devices_held : Refusal::thread_unavailable;
  const bool grabbed = grab && report.receiver.receive().value_or(false);
  if (!grabbed) {
    if (grab) grab->thread.join();
    grab.reset();
    if (!held_natively) return refuse_pending(reason);
    LOCKED.store(true);
  }
  // LOCKED is up: the grab thread raised it before it reported, or it was raised above.
  // The record is written under CONTROL, as the grab thread writes it.
  {
    std::lock_guard control_lock(CONTROL.mutex);
    CONTROL.value.emplace(std::move(stop.sender), std::move(grab), PENDING->exit_code, &steps);
    steps.write_recovery_file();
  }
  LAST_REFUSAL.reset();
  answer_pending("ok");
}

void on_hold_answer(HoldAnswer answer) {
  if (!PENDING || PENDING->stage != Stage::asking) {
    // Given up meanwhile, yet held: a hold that cannot cancel its question must
    // not keep the input with no session to end it.
    if (answer == HoldAnswer::held && NATIVE_HOLD != nullptr) NATIVE_HOLD->release();
    return;
  }
  switch (answer) {
    case HoldAnswer::held:
      return grab_and_answer(/*held_natively=*/true);
    case HoldAnswer::refused:
      return refuse_pending(Refusal::compositor_refused);
    case HoldAnswer::silent:
      return refuse_pending(Refusal::compositor_silent);
  }
}

// Whether the keyboard and the pointer can be taken, asked before anything is
// suspended. Without an X display only a native hold can take them.
bool devices_available(LockMode mode, bool native_hold) {
  switch (probe_devices(/*keyboards_only=*/!mode.pointer)) {
    case DeviceProbe::free:
      return true;
    case DeviceProbe::held:
      return false;
    case DeviceProbe::no_display:
      return native_hold;
  }
  return false;
}

// Which desktop this is and what a lock holds there, in one line.
desktop::Found log_desktop() {
  const bool wayland = wayland_session();
  const char* current = std::getenv("XDG_CURRENT_DESKTOP");
  const std::optional<std::string> running =
      wayland ? desktop::wayland_compositor() : desktop::x11_window_manager();
  const auto [installed, total] = settings::installed_schemas();
  desktop::Found found = desktop::classify(current != nullptr ? current : "", running, wayland);
  log_line(desktop::held_line(found, desktop::GnomeSchemas{installed, total}));
  return found;
}

void on_prepared(const std::shared_ptr<Preparation>& preparation, std::optional<Refusal> refusal);

// The settings thread's part of a lock, in the order it always had: the claim (which
// heals a record a gone run left), the look at the devices, the suspension. Given up
// before it starts, it does nothing; given up while it suspends, it undoes that here,
// before any later job.
Then prepare(const std::shared_ptr<Preparation>& preparation, SessionSteps& steps, LockMode mode,
             bool native_hold) {
  {
    std::lock_guard lock(preparation->mutex);
    if (preparation->withdrawn) return {};
    preparation->started = true;
  }
  std::optional<Refusal> refusal;
  SharedClaim claim;
  if (std::optional<recovery_file::Claim> taken = steps.claim_recovery_file()) {
    claim = std::make_shared<recovery_file::Claim>(std::move(*taken));
    if (wayland_session()) log_line(kWaylandNotice);
    // Refused before anything is suspended, so a refusal touches no setting.
    if (!devices_available(mode, native_hold)) {
      refusal = Refusal::devices_held;
    } else {
      {
        std::lock_guard saved(SAVED_KEY_ACTIONS.mutex);  // an earlier lock's, all given back
        SAVED_KEY_ACTIONS.value.clear();
      }
      refusal = steps.suspend_settings();
    }
  } else {
    refusal = Refusal::other_instance;
  }
  bool undo = false;
  if (!refusal) {
    std::lock_guard lock(preparation->mutex);
    undo = preparation->withdrawn;
    if (!undo) {
      preparation->suspended = true;
      preparation->claim = std::move(claim);
    }
  }
  if (undo) {
    undo_suspension(steps);
    return {};
  }
  return [preparation, refusal] { on_prepared(preparation, refusal); };
}

// The main thread's part of a lock, once prepared: the native hold or the grab.
void on_prepared(const std::shared_ptr<Preparation>& preparation, std::optional<Refusal> refusal) {
  // Given up meanwhile: the unlock took over what it suspended.
  if (!PENDING || PENDING->preparation != preparation) return;
  cancel_patience();
  PENDING->preparation.reset();
  if (refusal) return answer_pending(refuse(*refusal));
  {
    std::lock_guard lock(preparation->mutex);
    preparation->suspended = false;  // the main thread's to undo from here on
    PENDING->claim = std::move(preparation->claim);
  }
  PENDING->exit_code = make_exit_code();
  if (NATIVE_HOLD == nullptr) return grab_and_answer(/*held_natively=*/false);
  PENDING->stage = Stage::asking;
  // The answer may come before take returns; PENDING is ready for it.
  NATIVE_HOLD->take(PENDING->exit_code, on_hold_answer);
}

// A preparation given up before its answer: it starts no more, or undoes what it
// suspended; one that has suspended already is undone after it, before any later job.
void withdraw_preparation() {
  const std::shared_ptr<Preparation> preparation = std::move(PENDING->preparation);
  bool undo = false;
  SharedClaim claim;
  {
    std::lock_guard lock(preparation->mutex);
    preparation->withdrawn = true;
    undo = std::exchange(preparation->suspended, false);
    claim = std::move(preparation->claim);
  }
  if (undo) give_back(*PENDING->steps, std::move(claim));
}

// The settings of an earlier lock took longer than a lock waits for them: refused,
// truthfully, unless its own preparation has begun meanwhile.
gboolean on_patience_over(gpointer /*unused*/) {
  if (!PENDING || PENDING->stage != Stage::preparing) return G_SOURCE_REMOVE;
  PENDING->patience = 0;
  {
    std::lock_guard lock(PENDING->preparation->mutex);
    if (PENDING->preparation->started) return G_SOURCE_REMOVE;  // its answer comes
    PENDING->preparation->withdrawn = true;
  }
  PENDING->preparation.reset();
  answer_pending(refuse(Refusal::settings_returning));
  return G_SOURCE_REMOVE;
}

class DesktopSteps final : public SessionSteps {
 public:
  std::optional<Refusal> suspend_settings() override {
    const desktop::Found found = log_desktop();
    // Owed by an earlier lock whose heal could not give them back (the claim healed
    // what it could): this lock's record keeps them.
    const std::optional<recovery_file::State> unhealed = recovery_file::read();
    kde::carry_over(unhealed ? unhealed->kde_holds : std::vector<std::string>{});
    const settings::Suspension suspension = settings::suspend();
    if (suspension != settings::Suspension::done) kde::carry_over({});
    switch (suspension) {
      case settings::Suspension::done:
        if (found.kind == desktop::Kind::kde) kde::hold(found.wayland);
        return std::nullopt;
      case settings::Suspension::record_unwritable:
        return Refusal::record_unwritable;
      case settings::Suspension::settings_unreadable:
        return Refusal::settings_unreadable;
      case settings::Suspension::record_unreadable:
        return Refusal::record_unreadable;
    }
    return Refusal::record_unwritable;
  }
  bool restore_settings() override {
    const std::vector<std::string> kde_left = kde::give_back_held();
    const bool back = settings::restore();
    if (kde_left.empty()) return back;
    // Owed still: the record keeps them beside whatever the settings left there.
    recovery_file::State left = recovery_file::read().value_or(recovery_file::State{});
    if (back) left = recovery_file::State{};
    left.pid = static_cast<std::uint32_t>(getpid());
    left.kde_holds = kde_left;
    if (!recovery_file::write_state(left)) log_line("the recovery file keeps nothing of KDE's");
    return false;
  }
  // The record made at the suspension stays if this one fails; its line is written.
  void write_recovery_file() override {
    [[maybe_unused]] bool ok = recovery_file::write_from_memory();
  }
  void clear_recovery_file() override { recovery_file::clear(); }
  std::optional<recovery_file::Claim> claim_recovery_file() override {
    return self_heal::claim_for_lock();
  }
};

}  // namespace

SessionSteps& desktop_steps() {
  static DesktopSteps steps;
  return steps;
}

std::string make_exit_code() {
  const std::unique_ptr<GRand, decltype(&g_rand_free)> generator(g_rand_new(), &g_rand_free);
  std::string code;
  for (int i = 0; i < kExitCodeLength; ++i) {
    code += kExitCodeLetters[g_rand_int_range(generator.get(), 0, sizeof kExitCodeLetters - 1)];
  }
  return code;
}

void set_native_hold(NativeHold* hold) {
  NATIVE_HOLD = hold;
}

void lock_input(LockAnswer answer, SessionSteps& steps, std::chrono::milliseconds patience) {
  lock_input(std::move(answer), LockMode{}, steps, patience);
}

void lock_input(LockAnswer answer, LockMode mode, SessionSteps& steps,
                std::chrono::milliseconds patience) {
  // A lock asked for while one is on its way is that same lock: it gets the same
  // answer, when it comes.
  if (PENDING) {
    PENDING->answers.push_back(std::move(answer));
    return;
  }
  if (session_open()) return answer("ok");
  join_letting_go();

  // Work still under way on the settings thread (a restore, the start-up heal) comes
  // first: this lock waits for it, within its patience.
  const bool behind_other_work = settings_worker::unfinished() > 0;
  auto preparation = std::make_shared<Preparation>();
  SessionSteps* const lock_steps = &steps;
  const bool native_hold = NATIVE_HOLD != nullptr;
  // A preparation that failed in an unexpected way may have changed settings: the
  // record holds them, and the next lock's claim (or the next start) heals it.
  const bool posted = settings_worker::post(
      [preparation, lock_steps, mode, native_hold] {
        return prepare(preparation, *lock_steps, mode, native_hold);
      },
      [preparation] {
        if (!PENDING || PENDING->preparation != preparation) return;
        log_line("lock refused: its settings work failed");
        LAST_REFUSAL.reset();
        answer_pending("no_permission");
      });
  // Nothing is claimed or suspended when the thread cannot start. Otherwise the claim,
  // taken there, is held until the answer: no other Brixel of this user suspends or
  // writes the recovery file meanwhile, and a file another run left is dealt with first.
  if (!posted) return answer(refuse(Refusal::thread_unavailable));
  PENDING.emplace(PendingLock{&steps, mode, Stage::preparing, preparation, nullptr, {}, {}, 0});
  PENDING->answers.push_back(std::move(answer));
  if (behind_other_work) {
    PENDING->patience =
        g_timeout_add(static_cast<guint>(patience.count()), on_patience_over, nullptr);
  }
}

void native_long_press_reached(HoldEnd how) {
  if (PENDING || !LOCKED.load()) return;
  switch (how) {
    case HoldEnd::long_press:
      log_line("long-press 2s reached, emitting auto-unlock");
      break;
    case HoldEnd::exit_code:
      log_line("exit code typed, emitting auto-unlock");
      break;
    case HoldEnd::time_limit:
      log_line("time limit reached, emitting auto-unlock");
      break;
  }
  lock_events::emit_auto_unlock();
  LOCKED.store(false);
  {
    std::lock_guard control_lock(CONTROL.mutex);
    if (CONTROL.value) CONTROL.value->stop.send(Stop{});  // the X grab, if any, ends too
  }
  if (NATIVE_HOLD != nullptr) NATIVE_HOLD->release();
}

bool session_open() {
  if (PENDING) return true;
  std::lock_guard control_lock(CONTROL.mutex);
  return CONTROL.value.has_value();
}

LockInfo lock_info() {
  LockInfo info{LAST_REFUSAL, std::nullopt, std::nullopt, settings_worker::unfinished() > 0};
  // Looked up again: a name of its own (".2", ...) where one was taken already.
  if (LAST_REFUSAL == Refusal::record_unreadable) {
    info.record_aside = recovery_file::unreadable_record();
  }
  std::lock_guard control_lock(CONTROL.mutex);
  if (CONTROL.value && LOCKED.load()) info.exit_code = CONTROL.value->exit_code;
  return info;
}

void unlock_input(SessionSteps& steps) {
  if (PENDING) {
    switch (PENDING->stage) {
      case Stage::refusing:
        return;  // its settings are on their way back, and its answer with them
      case Stage::preparing:
        log_line("lock given up before it was in force");
        withdraw_preparation();
        break;
      case Stage::asking:
        // Given up while the compositor asks: its question goes away, and the lock
        // that waited for it is answered as not taken.
        if (NATIVE_HOLD != nullptr) NATIVE_HOLD->cancel();
        log_line("lock given up while the compositor was asked");
        give_back(*PENDING->steps, std::move(PENDING->claim));
        break;
    }
    LAST_REFUSAL.reset();
    answer_pending("no_permission");
    return;
  }
  std::optional<Control> control;
  {
    std::lock_guard control_lock(CONTROL.mutex);
    if (CONTROL.value) control.emplace(std::move(*CONTROL.value));
    CONTROL.value.reset();
  }
  if (!control) return;

  LOCKED.store(false);
  control->stop.send(Stop{});  // fails harmlessly when the loop has already ended
  // Not joined here: the thread may wait a few seconds for held keys to come up.
  if (control->grab) {
    join_letting_go();  // none in practice: each lock joins the one before
    LETTING_GO.emplace(std::move(*control->grab));
    control->grab.reset();
  }
  if (NATIVE_HOLD != nullptr) NATIVE_HOLD->release();
  give_back(steps, nullptr);  // returns at once; the checked restore runs on
}

void finish_sessions(std::chrono::milliseconds limit, std::chrono::milliseconds settings_limit) {
  if (!settings_worker::settle(settings_limit)) {
    log_line(
        "ending before the settings work has finished; what it has not given back stays in "
        "the recovery file, for the crash watcher or the next start");
  }
  if (!LETTING_GO) return;
  if (!LETTING_GO->join_within(limit)) {
    log_line("the grab thread is still waiting for keys to come up; leaving it to the exit");
    LETTING_GO->thread.detach();
  }
  LETTING_GO.reset();
}

}  // namespace brixel::lock
