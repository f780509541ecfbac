#include "shell/wayland_hold.h"

#include <gdk/gdkwayland.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/log_line.h"
#include "diag/diag.h"
#include "events/events.h"
#include "keyboard-shortcuts-inhibit-unstable-v1-client-protocol.h"
#include "lock/grab.h"
#include "shell/gobject.h"
#include "xdg-activation-v1-client-protocol.h"

namespace brixel::shell {
namespace {

// How long the person may take to answer the compositor's question, and how long
// after the focus comes back from its dialog an answer may still arrive.
constexpr guint kAnswerLimitMs = 30000;
constexpr guint kAfterDialogMs = 1000;
// How soon the compositor's dialog takes the focus once it asks; without a dialog by
// then, its silence was a refusal it remembered (GNOME keeps the person's answer).
constexpr guint kDialogExpectedMs = 3000;
constexpr guint kRecheckMs = 20;
// The page's own background, for the monitors the page is not on.
constexpr const char* kCoverCss = "window { background: #173f5f; }";

constexpr guint kCoverLimitMs = 3000;
// GNOME's compositors open a window with a short animation, and clicks pass through
// it until it has grown to its place.
constexpr guint kOpeningAnimationMs = 600;

// Runs the main loop until `done` holds or `limit_ms` have passed.
template <typename Done>
void run_main_loop_until(Done done, guint limit_ms) {
  bool timed_out = false;
  const guint timer = g_timeout_add(
      limit_ms,
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (!done() && !timed_out) g_main_context_iteration(nullptr, TRUE);
  if (!timed_out) g_source_remove(timer);
}

void on_painted(GdkFrameClock* /*clock*/, gpointer painted) {
  *static_cast<bool*>(painted) = true;
}

void on_synced(void* synced, wl_callback* callback, uint32_t /*data*/) {
  wl_callback_destroy(callback);
  *static_cast<bool*>(synced) = true;
}
constexpr wl_callback_listener kSyncedListener{on_synced};

// Waits until the compositor has each window's painted frame and has had time to
// show it, so the lock is not reported before the monitors are covered.
void wait_until_shown(wl_display* display, const std::vector<GtkWidget*>& windows) {
  for (GtkWidget* window : windows) {
    GdkFrameClock* clock = gdk_window_get_frame_clock(gtk_widget_get_window(window));
    bool painted = false;
    const gulong handler = g_signal_connect(clock, "after-paint", G_CALLBACK(on_painted), &painted);
    gtk_widget_queue_draw(window);
    run_main_loop_until([&] { return painted; }, kCoverLimitMs);
    g_signal_handler_disconnect(clock, handler);
  }
  bool synced = false;
  wl_callback* callback = wl_display_sync(display);
  wl_callback_add_listener(callback, &kSyncedListener, &synced);
  wl_display_flush(display);
  run_main_loop_until([&] { return synced; }, kCoverLimitMs);
  if (!synced) wl_callback_destroy(callback);
  run_main_loop_until([] { return false; }, kOpeningAnimationMs);
}

class WaylandHold final : public lock::NativeHold {
 public:
  WaylandHold(GtkWindow* window, AppHandle app, wl_display* display)
      : window_(window), app_(std::move(app)), display_(display) {}
  WaylandHold(const WaylandHold&) = delete;
  WaylandHold& operator=(const WaylandHold&) = delete;
  // At exit: the window may be gone already, so only our own protocol objects go.
  ~WaylandHold() override {
    if (inhibitor_ != nullptr) zwp_keyboard_shortcuts_inhibitor_v1_destroy(inhibitor_);
    if (manager_ != nullptr) zwp_keyboard_shortcuts_inhibit_manager_v1_destroy(manager_);
    if (activation_ != nullptr) xdg_activation_v1_destroy(activation_);
    if (pointer_ != nullptr) wl_pointer_destroy(pointer_);
    if (registry_ != nullptr) wl_registry_destroy(registry_);
  }

  // Finds the compositor's inhibition interface, asking it once and waiting for
  // its list of interfaces; false when it has none.
  bool bind_manager();
  // Follows the pointer from now on (the press that starts a lock counts).
  void watch_pointer();

  // Asks the compositor and answers once it has (still through a nested loop).
  void take(const std::string& /*exit_code*/,
            std::function<void(lock::HoldAnswer)> answer) override {
    answer(take_now() ? lock::HoldAnswer::held : lock::HoldAnswer::refused);
  }
  void cancel() override {}  // take never returns while it is asking
  void release() override;

 private:
  enum class Answer { pending, granted, refused };

  void request_inhibition();
  void drop_inhibitor();
  bool take_now();
  bool grab_pointer();
  void wait_for_answer();
  void answer(Answer answer);

  void cover_other_monitors();
  void add_cover(int monitor);
  void uncover();
  void swallow_input(bool on);
  bool swallow(const GdkEvent& event);
  void press_started();
  void press_ended();

  static void on_global(void* self, wl_registry* registry, uint32_t name, const char* interface,
                        uint32_t version);
  static void on_global_remove(void* /*self*/, wl_registry* /*registry*/, uint32_t /*name*/) {}
  static void on_sync_done(void* self, wl_callback* callback, uint32_t data);
  bool is_our_surface(wl_surface* surface) const;
  bool activate_by_pointer();
  static void on_token(void* self, xdg_activation_token_v1* token, const char* text);
  static void on_pointer_enter(void* self, wl_pointer* pointer, uint32_t serial,
                               wl_surface* surface, wl_fixed_t x, wl_fixed_t y);
  static void on_pointer_leave(void* self, wl_pointer* pointer, uint32_t serial,
                               wl_surface* surface);
  static void on_pointer_button(void* self, wl_pointer* pointer, uint32_t serial, uint32_t time,
                                uint32_t button, uint32_t state);
  static void on_active(void* self, zwp_keyboard_shortcuts_inhibitor_v1* inhibitor);
  static void on_inactive(void* self, zwp_keyboard_shortcuts_inhibitor_v1* inhibitor);
  static void filter_event(GdkEvent* event, gpointer self);
  static void pass_event(GdkEvent* event, gpointer unused);
  static gboolean on_focus_out(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_focus_in(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_long_press_check(gpointer self);
  static gboolean on_refocus(gpointer self);
  static gboolean on_cover_focused(GtkWidget* cover, GdkEvent* event, gpointer self);
  static void on_monitor_added(GdkDisplay* display, GdkMonitor* monitor, gpointer self);
  static gboolean on_answer_limit(gpointer self);
  static gboolean on_dialog_gone(gpointer self);
  static gboolean on_no_dialog(gpointer self);
  static gboolean on_ask_again(gpointer self);

  static constexpr wl_registry_listener kRegistryListener{on_global, on_global_remove};
  static constexpr wl_callback_listener kSyncListener{on_sync_done};
  static constexpr xdg_activation_token_v1_listener kTokenListener{on_token};
  static constexpr wl_pointer_listener kPointerListener{
      .enter = on_pointer_enter,
      .leave = on_pointer_leave,
      .motion = [](void*, wl_pointer*, uint32_t, wl_fixed_t, wl_fixed_t) {},
      .button = on_pointer_button,
      .axis = [](void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {},
      .frame = [](void*, wl_pointer*) {},
      .axis_source = [](void*, wl_pointer*, uint32_t) {},
      .axis_stop = [](void*, wl_pointer*, uint32_t, uint32_t) {},
      .axis_discrete = [](void*, wl_pointer*, uint32_t, int32_t) {},
      .axis_value120 = [](void*, wl_pointer*, uint32_t, int32_t) {},
  };
  static constexpr zwp_keyboard_shortcuts_inhibitor_v1_listener kInhibitorListener{on_active,
                                                                                   on_inactive};

  GtkWindow* window_;
  AppHandle app_;
  wl_display* display_;
  wl_registry* registry_ = nullptr;
  zwp_keyboard_shortcuts_inhibit_manager_v1* manager_ = nullptr;
  zwp_keyboard_shortcuts_inhibitor_v1* inhibitor_ = nullptr;
  xdg_activation_v1* activation_ = nullptr;
  // Our own view of the pointer: which of our surfaces it is on and the serial of
  // its last press, the proof of the person's input that activation asks for.
  wl_pointer* pointer_ = nullptr;
  wl_surface* pointer_surface_ = nullptr;
  std::optional<uint32_t> last_press_serial_;
  Answer answer_ = Answer::pending;
  bool held_ = false;
  bool swallowing_ = false;
  bool pointer_grabbed_ = false;
  GMainLoop* waiting_ = nullptr;  // until the compositor answers
  wl_callback* sync_ = nullptr;
  bool asking_ = false;
  bool focus_lost_while_asked_ = false;
  gulong focus_out_handler_ = 0;
  gulong focus_in_handler_ = 0;
  guint dialog_gone_timer_ = 0;
  guint dialog_expected_timer_ = 0;
  guint answer_limit_timer_ = 0;
  guint long_press_timer_ = 0;
  guint refocus_idle_ = 0;
  guint ask_again_idle_ = 0;
  std::vector<GtkWidget*> covers_;  // toplevels: destroyed, not unreferenced
  gulong monitor_added_handler_ = 0;
  lock::LongPress long_press_;
};

void WaylandHold::on_global(void* self, wl_registry* registry, uint32_t name, const char* interface,
                            uint32_t /*version*/) {
  auto* hold = static_cast<WaylandHold*>(self);
  if (hold->manager_ == nullptr &&
      std::strcmp(interface, zwp_keyboard_shortcuts_inhibit_manager_v1_interface.name) == 0) {
    hold->manager_ = static_cast<zwp_keyboard_shortcuts_inhibit_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_keyboard_shortcuts_inhibit_manager_v1_interface, 1));
  }
  if (hold->activation_ == nullptr &&
      std::strcmp(interface, xdg_activation_v1_interface.name) == 0) {
    hold->activation_ = static_cast<xdg_activation_v1*>(
        wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
  }
}

bool WaylandHold::bind_manager() {
  if (registry_ == nullptr) {
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    wl_display_roundtrip(display_);
  }
  return manager_ != nullptr;
}

void WaylandHold::on_active(void* self, zwp_keyboard_shortcuts_inhibitor_v1* /*inhibitor*/) {
  static_cast<WaylandHold*>(self)->answer(Answer::granted);
}

// The compositor gave its shortcuts back to the person while we hold (GNOME's
// restore-shortcuts key does that and cannot be switched off): ask again at once.
// Having allowed it once, the compositor allows it again without a question.
void WaylandHold::on_inactive(void* self, zwp_keyboard_shortcuts_inhibitor_v1* /*inhibitor*/) {
  auto* hold = static_cast<WaylandHold*>(self);
  if (!hold->held_ || hold->ask_again_idle_ != 0) return;
  hold->ask_again_idle_ = g_idle_add(on_ask_again, hold);
}

gboolean WaylandHold::on_ask_again(gpointer self) {
  auto* hold = static_cast<WaylandHold*>(self);
  hold->ask_again_idle_ = 0;
  if (!hold->held_) return G_SOURCE_REMOVE;
  log_line("the compositor restored its shortcuts; inhibiting them again");
  hold->drop_inhibitor();
  hold->request_inhibition();
  return G_SOURCE_REMOVE;
}

// The compositor gives the focus back only to a window that proves the person's
// input: the serial of the pointer's last press, while the pointer is on one of our
// surfaces. During the lock every press lands on our surfaces, so once another
// window has taken the focus by itself, that proof is still ours to give.
void WaylandHold::watch_pointer() {
  if (pointer_ != nullptr) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
  if (!(gdk_seat_get_capabilities(seat) & GDK_SEAT_CAPABILITY_POINTER)) return;
  pointer_ = wl_seat_get_pointer(gdk_wayland_seat_get_wl_seat(seat));
  wl_pointer_add_listener(pointer_, &kPointerListener, this);
}

void WaylandHold::on_pointer_enter(void* self, wl_pointer* /*pointer*/, uint32_t /*serial*/,
                                   wl_surface* surface, wl_fixed_t /*x*/, wl_fixed_t /*y*/) {
  static_cast<WaylandHold*>(self)->pointer_surface_ = surface;
}

void WaylandHold::on_pointer_leave(void* self, wl_pointer* /*pointer*/, uint32_t /*serial*/,
                                   wl_surface* surface) {
  auto* hold = static_cast<WaylandHold*>(self);
  if (hold->pointer_surface_ == surface) hold->pointer_surface_ = nullptr;
}

void WaylandHold::on_pointer_button(void* self, wl_pointer* /*pointer*/, uint32_t serial,
                                    uint32_t /*time*/, uint32_t /*button*/, uint32_t state) {
  if (state == WL_POINTER_BUTTON_STATE_PRESSED)
    static_cast<WaylandHold*>(self)->last_press_serial_ = serial;
}

// The surfaces of the window and of its covers; a surface seen earlier may be gone.
bool WaylandHold::is_our_surface(wl_surface* surface) const {
  auto surface_of = [](GtkWidget* widget) {
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    return gdk_window ? gdk_wayland_window_get_wl_surface(gdk_window) : nullptr;
  };
  if (surface == nullptr) return false;
  if (surface_of(GTK_WIDGET(window_)) == surface) return true;
  return std::any_of(covers_.begin(), covers_.end(),
                     [&](GtkWidget* cover) { return surface_of(cover) == surface; });
}

bool WaylandHold::activate_by_pointer() {
  if (activation_ == nullptr || !is_our_surface(pointer_surface_) || !last_press_serial_)
    return false;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
  xdg_activation_token_v1* token = xdg_activation_v1_get_activation_token(activation_);
  xdg_activation_token_v1_add_listener(token, &kTokenListener, this);
  xdg_activation_token_v1_set_serial(token, *last_press_serial_,
                                     gdk_wayland_seat_get_wl_seat(seat));
  xdg_activation_token_v1_set_surface(token, pointer_surface_);
  xdg_activation_token_v1_commit(token);
  wl_display_flush(display_);
  return true;
}

void WaylandHold::on_token(void* self, xdg_activation_token_v1* token, const char* text) {
  auto* hold = static_cast<WaylandHold*>(self);
  xdg_activation_token_v1_destroy(token);
  if (!hold->held_) return;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(hold->window_));
  xdg_activation_v1_activate(hold->activation_, text,
                             gdk_wayland_window_get_wl_surface(gdk_window));
  wl_display_flush(hold->display_);
}

void WaylandHold::request_inhibition() {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
  inhibitor_ = zwp_keyboard_shortcuts_inhibit_manager_v1_inhibit_shortcuts(
      manager_, gdk_wayland_window_get_wl_surface(gdk_window), gdk_wayland_seat_get_wl_seat(seat));
  zwp_keyboard_shortcuts_inhibitor_v1_add_listener(inhibitor_, &kInhibitorListener, this);
  wl_display_flush(display_);
}

void WaylandHold::drop_inhibitor() {
  if (inhibitor_ == nullptr) return;
  zwp_keyboard_shortcuts_inhibitor_v1_destroy(inhibitor_);
  inhibitor_ = nullptr;
  wl_display_flush(display_);
}

void WaylandHold::answer(Answer answer) {
  if (answer_ != Answer::pending) return;
  answer_ = answer;
  if (waiting_ != nullptr) g_main_loop_quit(waiting_);
}

// The pointer, within this program: every pointer event goes to the window, under
// an invisible cursor. Wayland offers no more than that to an ordinary window; the
// keyboard is taken by the shortcut inhibition above.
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

gboolean WaylandHold::on_answer_limit(gpointer self) {
  auto* hold = static_cast<WaylandHold*>(self);
  hold->answer_limit_timer_ = 0;
  log_line("no answer from the compositor within " + std::to_string(kAnswerLimitMs / 1000) +
           " s; taking it as a refusal");
  hold->answer(Answer::refused);
  return G_SOURCE_REMOVE;
}

gboolean WaylandHold::on_no_dialog(gpointer self) {
  auto* hold = static_cast<WaylandHold*>(self);
  hold->dialog_expected_timer_ = 0;
  if (!hold->focus_lost_while_asked_) hold->answer(Answer::refused);
  return G_SOURCE_REMOVE;
}

// The compositor answers a refusal with silence. Its question is a dialog of its
// own that takes the focus; once the focus is back without a grant, the answer was
// no.
gboolean WaylandHold::on_dialog_gone(gpointer self) {
  auto* hold = static_cast<WaylandHold*>(self);
  hold->dialog_gone_timer_ = 0;
  hold->answer(Answer::refused);
  return G_SOURCE_REMOVE;
}

gboolean WaylandHold::on_focus_out(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer self) {
  auto* hold = static_cast<WaylandHold*>(self);
  if (hold->waiting_ != nullptr) {
    hold->focus_lost_while_asked_ = true;
  } else if (hold->held_ && hold->refocus_idle_ == 0) {
    hold->refocus_idle_ = g_idle_add(on_refocus, hold);
  }
  return FALSE;
}

gboolean WaylandHold::on_focus_in(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer self) {
  auto* hold = static_cast<WaylandHold*>(self);
  if (hold->waiting_ != nullptr && hold->focus_lost_while_asked_ && hold->dialog_gone_timer_ == 0)
    hold->dialog_gone_timer_ = g_timeout_add(kAfterDialogMs, on_dialog_gone, hold);
  return FALSE;
}

gboolean WaylandHold::on_refocus(gpointer self) {
  auto* hold = static_cast<WaylandHold*>(self);
  hold->refocus_idle_ = 0;
  if (hold->held_ && !gtk_window_is_active(hold->window_) && !hold->activate_by_pointer())
    gtk_window_present(hold->window_);
  return G_SOURCE_REMOVE;
}

// The compositor's first answer comes before its reply to a sync request sent
// right after the inhibition; no answer by then means it is asking the person.
void WaylandHold::on_sync_done(void* self, wl_callback* callback, uint32_t /*data*/) {
  auto* hold = static_cast<WaylandHold*>(self);
  wl_callback_destroy(callback);
  hold->sync_ = nullptr;
  if (hold->answer_ != Answer::pending || hold->asking_) return;
  hold->asking_ = true;
  hold->app_.emit(events::kLockAsking, std::string(events::kTrue));
  log_line("the compositor is asking whether Brixel may inhibit its shortcuts");
  hold->dialog_expected_timer_ = g_timeout_add(kDialogExpectedMs, on_no_dialog, hold);
}

// Runs the main loop until the compositor answers, so the page can say that the
// person is being asked, and so nothing waits on a compositor that never answers.
void WaylandHold::wait_for_answer() {
  asking_ = false;
  focus_lost_while_asked_ = false;
  sync_ = wl_display_sync(display_);
  wl_callback_add_listener(sync_, &kSyncListener, this);
  wl_display_flush(display_);
  waiting_ = g_main_loop_new(nullptr, FALSE);
  answer_limit_timer_ = g_timeout_add(kAnswerLimitMs, on_answer_limit, this);
  g_main_loop_run(waiting_);
  for (guint* timer : {&answer_limit_timer_, &dialog_gone_timer_, &dialog_expected_timer_}) {
    if (*timer != 0) g_source_remove(*timer);
    *timer = 0;
  }
  g_main_loop_unref(waiting_);
  waiting_ = nullptr;
  if (sync_ != nullptr) wl_callback_destroy(sync_);
  sync_ = nullptr;
  if (asking_) app_.emit(events::kLockAsking, std::string(events::kFalse));
  asking_ = false;
}

bool WaylandHold::take_now() {
  if (held_) return true;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk_window == nullptr) {
    log_line("Wayland hold failed: the window is not shown");
    return false;
  }
  if (manager_ == nullptr) {
    log_line("Wayland hold failed: the compositor cannot inhibit its shortcuts");
    return false;
  }
  watch_pointer();
  swallow_input(true);
  focus_out_handler_ = g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  focus_in_handler_ = g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  if (!grab_pointer()) {
    release();
    return false;
  }
  answer_ = Answer::pending;
  request_inhibition();
  wait_for_answer();
  if (answer_ != Answer::granted) {
    log_line("the compositor refused to inhibit its shortcuts; aborting lock");
    release();
    return false;
  }
  held_ = true;
  cover_other_monitors();
  log_line(
      "Wayland native hold active (compositor shortcuts inhibited; every key and pointer button "
      "taken by the window; invisible cursor; other monitors covered: " +
      std::to_string(covers_.size()) + ")");
  return true;
}

void WaylandHold::release() {
  held_ = false;
  for (guint* source : {&long_press_timer_, &refocus_idle_, &ask_again_idle_}) {
    if (*source != 0) g_source_remove(*source);
    *source = 0;
  }
  long_press_.release();
  drop_inhibitor();
  answer_ = Answer::pending;
  if (pointer_grabbed_) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    gdk_seat_ungrab(gdk_display_get_default_seat(display));
    pointer_grabbed_ = false;
  }
  for (gulong* handler : {&focus_out_handler_, &focus_in_handler_}) {
    if (*handler != 0) g_signal_handler_disconnect(window_, *handler);
    *handler = 0;
  }
  uncover();
  swallow_input(false);
}

// Without a pointer grab that reaches past the window, a click on a monitor the
// page does not cover would hand the focus to whatever is there; so every other
// monitor gets a plain surface of ours, which sends the focus straight back.
void WaylandHold::cover_other_monitors() {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkDisplay* display = gdk_window_get_display(gdk_window);
  GdkMonitor* own = gdk_display_get_monitor_at_window(display, gdk_window);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    if (gdk_display_get_monitor(display, i) != own) add_cover(i);
  }
  // A monitor plugged in while locked is covered as it comes.
  monitor_added_handler_ =
      g_signal_connect(display, "monitor-added", G_CALLBACK(on_monitor_added), this);
  if (covers_.empty()) return;
  wait_until_shown(display_, covers_);
  on_cover_focused(nullptr, nullptr, this);
}

void WaylandHold::add_cover(int monitor) {
  auto css = adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), kCoverCss, -1, nullptr);
  GtkWidget* cover = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(cover), FALSE);
  gtk_window_set_title(GTK_WINDOW(cover), gtk_window_get_title(window_));
  gtk_style_context_add_provider(gtk_widget_get_style_context(cover), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_window_fullscreen_on_monitor(GTK_WINDOW(cover), gtk_widget_get_screen(cover), monitor);
  g_signal_connect(cover, "focus-in-event", G_CALLBACK(on_cover_focused), this);
  gtk_widget_show(cover);
  covers_.push_back(cover);
}

void WaylandHold::on_monitor_added(GdkDisplay* display, GdkMonitor* monitor, gpointer self) {
  auto* hold = static_cast<WaylandHold*>(self);
  if (!hold->held_) return;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    if (gdk_display_get_monitor(display, i) != monitor) continue;
    hold->add_cover(i);
    log_line("a monitor was plugged in while locked; it is covered now");
  }
}

void WaylandHold::uncover() {
  if (monitor_added_handler_ != 0) {
    g_signal_handler_disconnect(gtk_widget_get_display(GTK_WIDGET(window_)),
                                monitor_added_handler_);
    monitor_added_handler_ = 0;
  }
  if (covers_.empty()) return;
  if (pointer_surface_ != nullptr &&
      pointer_surface_ !=
          gdk_wayland_window_get_wl_surface(gtk_widget_get_window(GTK_WIDGET(window_))))
    pointer_surface_ = nullptr;  // a cover's, about to go
  for (GtkWidget* cover : covers_) gtk_widget_destroy(cover);
  covers_.clear();
}

gboolean WaylandHold::on_cover_focused(GtkWidget* /*cover*/, GdkEvent* /*event*/, gpointer self) {
  auto* hold = static_cast<WaylandHold*>(self);
  if (hold->held_ && hold->refocus_idle_ == 0) hold->refocus_idle_ = g_idle_add(on_refocus, hold);
  return FALSE;
}

// GTK hands every event to one function; while the hold runs, ours sees them first.
void WaylandHold::swallow_input(bool on) {
  if (on == swallowing_) return;
  swallowing_ = on;
  if (on) {
    gdk_event_handler_set(filter_event, this, nullptr);
  } else {
    gdk_event_handler_set(pass_event, nullptr, nullptr);
  }
}

// GTK's own handler, as it installs it.
void WaylandHold::pass_event(GdkEvent* event, gpointer /*unused*/) {
  gtk_main_do_event(event);
}

void WaylandHold::filter_event(GdkEvent* event, gpointer self) {
  if (!static_cast<WaylandHold*>(self)->swallow(*event)) gtk_main_do_event(event);
}

// Keys, buttons, wheels and touches end here, so the page never acts on them;
// motion, focus, drawing and the window's own state go on as usual.
bool WaylandHold::swallow(const GdkEvent& event) {
  switch (event.type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
      diag::report_key(event.key.hardware_keycode, event.type == GDK_KEY_PRESS);
      return true;
    case GDK_BUTTON_PRESS:
      press_started();
      return true;
    case GDK_BUTTON_RELEASE:
    case GDK_SCROLL:  // wheel steps cancel a measurement, as they do on X11
      press_ended();
      return true;
    case GDK_DOUBLE_BUTTON_PRESS:
    case GDK_TRIPLE_BUTTON_PRESS:
    case GDK_TOUCH_BEGIN:
    case GDK_TOUCH_UPDATE:
    case GDK_TOUCH_END:
    case GDK_TOUCH_CANCEL:
    case GDK_TOUCHPAD_SWIPE:
    case GDK_TOUCHPAD_PINCH:
    case GDK_PAD_BUTTON_PRESS:
    case GDK_PAD_BUTTON_RELEASE:
    case GDK_PAD_RING:
    case GDK_PAD_STRIP:
      return true;
    default:
      return false;
  }
}

void WaylandHold::press_started() {
  if (!held_) return;
  long_press_.press();  // a second button restarts the measurement
  if (long_press_timer_ != 0) g_source_remove(long_press_timer_);
  long_press_timer_ =
      g_timeout_add(static_cast<guint>(lock::LongPress::kHold.count()), on_long_press_check, this);
  // The page sees none of the swallowed buttons: it draws the press from this, as on X11.
  diag::emit_long_press(true);
}

void WaylandHold::press_ended() {
  if (held_ && long_press_timer_ != 0) diag::emit_long_press(false);
  long_press_.release();
  if (long_press_timer_ != 0) g_source_remove(long_press_timer_);
  long_press_timer_ = 0;
}

gboolean WaylandHold::on_long_press_check(gpointer self) {
  auto* hold = static_cast<WaylandHold*>(self);
  if (!hold->long_press_.reached()) {
    hold->long_press_timer_ = g_timeout_add(kRecheckMs, on_long_press_check, hold);
    return G_SOURCE_REMOVE;
  }
  hold->long_press_timer_ = 0;
  lock::native_long_press_reached();  // releases this hold
  return G_SOURCE_REMOVE;
}

}  // namespace

std::unique_ptr<lock::NativeHold> make_wayland_hold(GtkWindow* window, AppHandle app) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!GDK_IS_WAYLAND_DISPLAY(display)) return nullptr;
  auto hold = std::make_unique<WaylandHold>(window, std::move(app),
                                            gdk_wayland_display_get_wl_display(display));
  hold->bind_manager();  // now, while the compositor is surely there to answer
  hold->watch_pointer();
  return hold;
}

}  // namespace brixel::shell
