#include "wayland/hold.h"

#include <gdk/gdkwayland.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/gobject_ptr.h"
#include "common/log_line.h"
#include "lock/settings/kde_holds.h"
#include "lock_events/lock_events.h"
#include "wayland/hold_answer.h"
#include "wayland/hold_class.h"
#include "wayland/hold_covers.h"
#include "wayland/hold_focus.h"
#include "wayland/hold_gestures.h"
#include "wayland/hold_input.h"

namespace brixel::wayland {
namespace {

using lock::HoldAnswer;

wl_surface* surface_of(GtkWidget* widget) {
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  return gdk_window ? gdk_wayland_window_get_wl_surface(gdk_window) : nullptr;
}

wl_seat* default_wl_seat(GtkWidget* widget) {
  return gdk_wayland_seat_get_wl_seat(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
}

// The globals the hold needs beside GTK's own: the inhibition manager, window
// activation, and a seat object of its own to follow the real keyboard and pointer.
struct Globals {
  wl::InhibitManager manager;
  wl::Activation activation;
  wl::Seat seat;
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
               uint32_t version) {
  auto* globals = static_cast<Globals*>(data);
  if (!globals->manager &&
      std::strcmp(interface, zwp_keyboard_shortcuts_inhibit_manager_v1_interface.name) == 0) {
    globals->manager.reset(static_cast<zwp_keyboard_shortcuts_inhibit_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_keyboard_shortcuts_inhibit_manager_v1_interface, 1)));
  } else if (!globals->activation &&
             std::strcmp(interface, xdg_activation_v1_interface.name) == 0) {
    globals->activation.reset(static_cast<xdg_activation_v1*>(
        wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1)));
  } else if (!globals->seat && std::strcmp(interface, wl_seat_interface.name) == 0 &&
             version >= 5) {
    globals->seat.reset(
        static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 5)));
  }
}

constexpr wl_registry_listener kRegistryListener{on_global, [](void*, wl_registry*, uint32_t) {}};

class WaylandHold final : public lock::NativeHold {
 public:
  WaylandHold(GtkWindow* window, AppHandle app, wl_display* display, Globals globals)
      : window_(window),
        display_(display),
        manager_(std::move(globals.manager)),
        activation_(std::move(globals.activation)),
        focus_(window, display, std::move(globals.seat), activation_.get(),
               [this](wl_surface* surface) { return is_ours(surface); }),
        covers_(
            window, display, [this](GtkWidget* cover) { hold_cover(cover); },
            [this] { focus_.refocus_soon(); }),
        filter_(
            {.long_press = [] { lock::native_long_press_reached(lock::HoldEnd::long_press); },
             .exit_code = [] { lock::native_long_press_reached(lock::HoldEnd::exit_code); },
             .typed =
                 [](std::size_t typed) { lock_events::emit_exit_code(static_cast<int>(typed)); }}),
        question_(window, display, manager_.get(), std::move(app)),
        gestures_([this] { focus_.refocus_soon(); }) {}
  WaylandHold(const WaylandHold&) = delete;
  WaylandHold& operator=(const WaylandHold&) = delete;
  ~WaylandHold() override { forget_answer(); }

  void take(const std::string& exit_code, std::function<void(HoldAnswer)> answer) override;
  void cancel() override;
  void release() override;

 private:
  enum class Phase { idle, asking, covering, held };

  bool is_ours(wl_surface* surface) const {
    return surface != nullptr &&
           (surface == surface_of(GTK_WIDGET(window_)) || covers_.contains(surface));
  }
  bool grab_pointer();
  void on_question(QuestionOutcome outcome);
  void hold_cover(GtkWidget* cover);
  void on_covers_shown();
  void held_when_every_surface_is();
  std::unique_ptr<SurfaceInhibitor> inhibit(wl_surface* surface);
  void restored_on(wl_surface* surface);
  void answer(HoldAnswer given);
  void deliver(std::function<void(HoldAnswer)> answer, HoldAnswer given);
  void forget_answer();
  static gboolean on_answer_due(gpointer self);
  static gboolean on_cover_limit(gpointer self);
  static gboolean on_ask_again(gpointer self);

  GtkWindow* window_;
  wl_display* display_;
  wl::InhibitManager manager_;
  wl::Activation activation_;
  FocusKeeper focus_;
  MonitorCovers covers_;
  InputFilter filter_;
  ShortcutsQuestion question_;
  ShellGestures gestures_;
  HeldClass class_;
  Phase phase_ = Phase::idle;
  std::string exit_code_;
  std::function<void(HoldAnswer)> answer_;  // the pending take's, until it is known
  std::vector<std::pair<std::function<void(HoldAnswer)>, HoldAnswer>> due_;
  guint answer_idle_ = 0;
  guint cover_limit_timer_ = 0;
  guint ask_again_idle_ = 0;
  bool pointer_grabbed_ = false;
  std::unique_ptr<SurfaceInhibitor> window_inhibitor_;
  std::vector<std::unique_ptr<SurfaceInhibitor>> cover_inhibitors_;
  std::vector<wl_surface*> restored_;  // given back by the compositor, to ask again
};

void WaylandHold::take(const std::string& exit_code, std::function<void(HoldAnswer)> answer) {
  if (phase_ == Phase::asking || phase_ == Phase::covering) {
    log_line("Wayland hold: a lock is already waiting for the compositor");
    return deliver(std::move(answer), HoldAnswer::refused);  // the first keeps its own
  }
  answer_ = std::move(answer);
  if (phase_ == Phase::held) return this->answer(HoldAnswer::held);
  if (gtk_widget_get_window(GTK_WIDGET(window_)) == nullptr) {
    log_line("Wayland hold failed: the window is not shown");
    return this->answer(HoldAnswer::refused);
  }
  if (!manager_) {
    log_line("Wayland hold failed: the compositor cannot inhibit its shortcuts");
    return this->answer(HoldAnswer::refused);
  }
  exit_code_ = exit_code;
  filter_.swallow(true);
  if (!grab_pointer()) {
    release();
    return this->answer(HoldAnswer::refused);
  }
  phase_ = Phase::asking;
  question_.ask([this](QuestionOutcome outcome) { on_question(outcome); },
                [this](wl_surface* surface) { restored_on(surface); });
}

// The pointer, within this program: every pointer event goes to the window, under
// an invisible cursor. Wayland offers no more than that to an ordinary window; the
// keyboard is taken by the shortcut inhibition.
bool WaylandHold::grab_pointer() {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkDisplay* display = gdk_window_get_display(gdk_window);
  auto cursor = adopt(gdk_cursor_new_for_display(display, GDK_BLANK_CURSOR));
  const GdkGrabStatus status = gdk_seat_grab(gdk_display_get_default_seat(display), gdk_window,
                                             GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, cursor.get(),
                                             nullptr, nullptr, nullptr);
  pointer_grabbed_ = status == GDK_GRAB_SUCCESS;
  if (!pointer_grabbed_) log_line("Wayland pointer grab failed: status " + std::to_string(status));
  return pointer_grabbed_;
}

void WaylandHold::on_question(QuestionOutcome outcome) {
  if (outcome != QuestionOutcome::granted) {
    release();
    return answer(outcome == QuestionOutcome::silent ? HoldAnswer::silent : HoldAnswer::refused);
  }
  window_inhibitor_ = question_.take_inhibitor();
  phase_ = Phase::covering;
  covers_.cover([this] { on_covers_shown(); });
}

std::unique_ptr<SurfaceInhibitor> WaylandHold::inhibit(wl_surface* surface) {
  auto inhibitor = std::make_unique<SurfaceInhibitor>(
      manager_.get(), surface, default_wl_seat(GTK_WIDGET(window_)),
      [this] { held_when_every_surface_is(); }, [this, surface] { restored_on(surface); });
  wl_display_flush(display_);
  return inhibitor;
}

// Each cover gets an inhibitor of its own: the compositor's shortcuts follow the
// surface that has the focus, and a click gives a cover the focus.
void WaylandHold::hold_cover(GtkWidget* cover) {
  if (wl_surface* surface = surface_of(cover)) cover_inhibitors_.push_back(inhibit(surface));
  if (phase_ == Phase::held) {  // a monitor plugged in while locked
    class_.hold(cover);
    focus_.claim();
  }
}

// The compositor gave its shortcuts back to the person while we hold (GNOME's
// restore-shortcuts key does that and cannot be switched off): ask again at once.
// Having allowed it once, the compositor allows it again without a question.
void WaylandHold::restored_on(wl_surface* surface) {
  if (phase_ != Phase::held && phase_ != Phase::covering) return;
  restored_.push_back(surface);
  if (ask_again_idle_ == 0) ask_again_idle_ = g_idle_add(on_ask_again, this);
}

gboolean WaylandHold::on_ask_again(gpointer self) {
  auto* hold = static_cast<WaylandHold*>(self);
  hold->ask_again_idle_ = 0;
  log_line("the compositor restored its shortcuts; inhibiting them again");
  // The old inhibitor goes first: going, it gives the surface's shortcuts back,
  // which a new one already there would hear as given back again.
  auto renew = [hold](std::unique_ptr<SurfaceInhibitor>& inhibitor, wl_surface* surface) {
    if (!inhibitor || inhibitor->surface() != surface) return;
    inhibitor.reset();
    inhibitor = hold->inhibit(surface);
  };
  for (wl_surface* surface : std::exchange(hold->restored_, {})) {
    renew(hold->window_inhibitor_, surface);
    for (auto& inhibitor : hold->cover_inhibitors_) renew(inhibitor, surface);
  }
  // The compositor's strict mode lets a new window take the focus after any of its
  // shortcuts has run, until the person uses the focused window again.
  if (hold->phase_ == Phase::held) hold->focus_.claim();
  return G_SOURCE_REMOVE;
}

void WaylandHold::on_covers_shown() {
  // The compositor may ask again for each cover (without a kept answer): the
  // person gets as long as for the first question.
  cover_limit_timer_ = g_timeout_add(ShortcutsQuestion::kAnswerLimitMs, on_cover_limit, this);
  held_when_every_surface_is();
}

void WaylandHold::held_when_every_surface_is() {
  if (phase_ != Phase::covering || cover_limit_timer_ == 0) return;
  const bool all = std::all_of(cover_inhibitors_.begin(), cover_inhibitors_.end(),
                               [](const auto& inhibitor) { return inhibitor->active(); });
  if (!all) return;
  g_source_remove(cover_limit_timer_);
  cover_limit_timer_ = 0;
  phase_ = Phase::held;
  filter_.arm(exit_code_);
  class_.hold(GTK_WIDGET(window_));
  for (GtkWidget* cover : covers_.covers()) class_.hold(cover);
  // What holds a new window back is the compositor's own: KWin's script where it was
  // loaded, else GNOME's strict mode, which Brixel sets only where GNOME's settings
  // are; elsewhere the earlier hole stays, and is said.
  if (lock::kde::focus_script_held()) {
    log_line(
        "new windows held back while locked: KWin's script hands the focus back to Brixel's "
        "windows at once (a key KWin handles in the instant a window opens could reach it)");
  } else {
    log_line(
        "new windows held back while locked: Brixel's windows present a terminal's class to "
        "GNOME's strict new-window mode (a new window that goes full screen still shows above "
        "them, and takes touches, until the pointer crosses it); a compositor without that "
        "mode may give a window another application opens the keys until a button is pressed "
        "on one of Brixel's windows");
  }
  focus_.keep();
  focus_.claim();
  gestures_.watch();
  log_line(
      "Wayland native hold active (compositor shortcuts inhibited; every key and pointer button "
      "taken by the window; invisible cursor; other monitors covered: " +
      std::to_string(covers_.covers().size()) + ")");
  answer(HoldAnswer::held);
}

gboolean WaylandHold::on_cover_limit(gpointer self) {
  auto* hold = static_cast<WaylandHold*>(self);
  hold->cover_limit_timer_ = 0;
  log_line(
      "a monitor could not be held: the compositor did not inhibit its shortcuts on its cover");
  hold->release();
  hold->answer(HoldAnswer::refused);
  return G_SOURCE_REMOVE;
}

void WaylandHold::answer(HoldAnswer given) {
  deliver(std::exchange(answer_, nullptr), given);
}

// Every answer reaches its caller later, from the main loop, never from inside the
// call that asked or a protocol event.
void WaylandHold::deliver(std::function<void(HoldAnswer)> answer, HoldAnswer given) {
  if (!answer) return;
  due_.emplace_back(std::move(answer), given);
  if (answer_idle_ == 0) answer_idle_ = g_idle_add(on_answer_due, this);
}

gboolean WaylandHold::on_answer_due(gpointer self) {
  auto* hold = static_cast<WaylandHold*>(self);
  hold->answer_idle_ = 0;
  for (auto& [answer, given] : std::exchange(hold->due_, {})) answer(given);
  return G_SOURCE_REMOVE;
}

void WaylandHold::forget_answer() {
  answer_ = nullptr;
  due_.clear();
  if (answer_idle_ != 0) g_source_remove(answer_idle_);
  answer_idle_ = 0;
}

// A take is pending until its caller has heard the answer: a hold already in
// force but not yet told is given up too.
void WaylandHold::cancel() {
  const bool unheard = answer_ || answer_idle_ != 0;
  forget_answer();
  if (phase_ == Phase::asking || phase_ == Phase::covering || (phase_ == Phase::held && unheard))
    release();  // withdraws the question too
}

void WaylandHold::release() {
  phase_ = Phase::idle;
  for (guint* source : {&cover_limit_timer_, &ask_again_idle_}) {
    if (*source != 0) g_source_remove(*source);
    *source = 0;
  }
  question_.cancel();
  gestures_.stop();
  focus_.let_go();
  class_.give_back();
  filter_.swallow(false);
  window_inhibitor_.reset();
  cover_inhibitors_.clear();
  restored_.clear();
  for (GtkWidget* cover : covers_.covers()) focus_.forget(surface_of(cover));
  covers_.uncover();
  if (pointer_grabbed_) {
    gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_))));
    pointer_grabbed_ = false;
  }
  wl_display_flush(display_);
}

}  // namespace

std::unique_ptr<lock::NativeHold> make_wayland_hold(GtkWindow* window, AppHandle app) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!GDK_IS_WAYLAND_DISPLAY(display)) return nullptr;
  wl_display* wl = gdk_wayland_display_get_wl_display(display);
  // Now, while the compositor is surely there to answer: its globals, then the
  // seat's first word on what it has.
  Globals globals;
  wl::Registry registry(wl_display_get_registry(wl));
  wl_registry_add_listener(registry.get(), &kRegistryListener, &globals);
  wl_display_roundtrip(wl);
  auto hold = std::make_unique<WaylandHold>(window, std::move(app), wl, std::move(globals));
  wl_display_roundtrip(wl);
  return hold;
}

}  // namespace brixel::wayland
