#pragma once
// The compositor's answer to the lock's one question: may this program inhibit the
// compositor's shortcuts? An inhibitor is asked for per surface; the compositor
// says yes with an event and no with silence, so a refusal is read from the
// question's dialog taking the focus and giving it back with no grant. GNOME keeps
// the person's answer in the desktop's permission store, where a kept refusal is
// looked up before asking. Main thread only, like the GDK connection it speaks on.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "common/gobject_ptr.h"
#include "events/app_handle.h"
#include "wayland/hold_wl.h"

namespace brixel::wayland {

// One surface's inhibitor: `on_active` when the compositor inhibits its shortcuts
// for that surface, `on_inactive` when it gives them back to the person.
class SurfaceInhibitor {
 public:
  SurfaceInhibitor(zwp_keyboard_shortcuts_inhibit_manager_v1* manager, wl_surface* surface,
                   wl_seat* seat, std::function<void()> on_active,
                   std::function<void()> on_inactive);
  SurfaceInhibitor(const SurfaceInhibitor&) = delete;
  SurfaceInhibitor& operator=(const SurfaceInhibitor&) = delete;

  bool active() const { return active_; }
  wl_surface* surface() const { return surface_; }

 private:
  static void on_active(void* self, zwp_keyboard_shortcuts_inhibitor_v1* inhibitor);
  static void on_inactive(void* self, zwp_keyboard_shortcuts_inhibitor_v1* inhibitor);
  static constexpr zwp_keyboard_shortcuts_inhibitor_v1_listener kListener{on_active, on_inactive};

  wl::Inhibitor inhibitor_;
  wl_surface* surface_;
  bool active_ = false;
  std::function<void()> on_active_;
  std::function<void()> on_inactive_;
};

enum class QuestionOutcome { granted, refused, silent };

// Asks once for the window's own surface and follows the answer.
class ShortcutsQuestion {
 public:
  // How long the person may take to answer: long enough to read the question and
  // decide, short enough that a lock nobody answers does not keep the desktop's
  // settings switched off for long.
  static constexpr guint kAnswerLimitMs = 30000;

  ShortcutsQuestion(GtkWindow* window, wl_display* display,
                    zwp_keyboard_shortcuts_inhibit_manager_v1* manager, events::AppHandle app);
  ShortcutsQuestion(const ShortcutsQuestion&) = delete;
  ShortcutsQuestion& operator=(const ShortcutsQuestion&) = delete;
  ~ShortcutsQuestion();

  // Returns at once; `done` runs once, later, unless cancel() comes first. On
  // `granted` the inhibitor stays with this object until take_inhibitor().
  // `restored` runs whenever the compositor later gives the shortcuts back.
  void ask(std::function<void(QuestionOutcome)> done, std::function<void(wl_surface*)> restored);
  // Gives up: drops the inhibitor, and takes the compositor's dialog off the screen
  // when it may still be showing. `done` is not called.
  void cancel();
  std::unique_ptr<SurfaceInhibitor> take_inhibitor() { return std::move(inhibitor_); }

 private:
  void look_up_kept_answer();
  static void on_kept_answer(GObject* bus, GAsyncResult* result, gpointer self);
  void request();
  void finish(QuestionOutcome outcome);
  void stop_following();
  void dismiss_dialog();
  void set_asking(bool asking);

  static void on_sync_done(void* self, wl_callback* callback, uint32_t data);
  static gboolean on_answer_limit(gpointer self);
  static gboolean on_no_dialog(gpointer self);
  static gboolean on_focus_out(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_focus_in(GtkWidget* widget, GdkEvent* event, gpointer self);
  static constexpr wl_callback_listener kSyncListener{on_sync_done};

  GtkWindow* window_;
  wl_display* display_;
  zwp_keyboard_shortcuts_inhibit_manager_v1* manager_;
  events::AppHandle app_;
  std::function<void(QuestionOutcome)> done_;
  std::function<void(wl_surface*)> restored_;
  std::unique_ptr<SurfaceInhibitor> inhibitor_;
  GObjectPtr<GCancellable> lookup_;
  wl::Callback first_sync_;   // the compositor's first, unasked answer comes before it
  wl::Callback dialog_sync_;  // a grant comes before it once the dialog has gone
  bool pending_ = false;
  bool asking_ = false;
  bool dialog_seen_ = false;
  gulong focus_out_handler_ = 0;
  gulong focus_in_handler_ = 0;
  guint answer_limit_timer_ = 0;
  guint no_dialog_timer_ = 0;
};

}  // namespace brixel::wayland
