#pragma once
// Covers for the monitors the window is not on: a plain full-screen window of this
// program on each, so that no click, touch or wheel on another monitor reaches what
// is there, and a monitor plugged in while locked is covered as it comes. Main
// thread only.
#include <gtk/gtk.h>
#include <wayland-client.h>

#include <functional>
#include <vector>

namespace brixel::wayland {

class MonitorCovers {
 public:
  // `on_cover` runs for each cover once it is shown (its surface exists), and
  // `on_focused` whenever one takes the keyboard focus.
  MonitorCovers(GtkWindow* window, wl_display* display, std::function<void(GtkWidget*)> on_cover,
                std::function<void()> on_focused);
  MonitorCovers(const MonitorCovers&) = delete;
  MonitorCovers& operator=(const MonitorCovers&) = delete;
  ~MonitorCovers();

  // Covers every other monitor; `shown` runs once the compositor has each cover's
  // first frame and has had time to put it in place. Returns at once.
  void cover(std::function<void()> shown);
  // Takes every cover down; a pending `shown` is dropped.
  void uncover();

  const std::vector<GtkWidget*>& covers() const { return covers_; }
  bool contains(wl_surface* surface) const;

 private:
  GtkWidget* add_cover(int monitor);
  void wait_for_frames();
  void after_frames();
  static void on_painted(GdkFrameClock* clock, gpointer self);
  static void on_synced(void* self, wl_callback* callback, uint32_t data);
  static gboolean on_settled(gpointer self);
  static constexpr wl_callback_listener kSyncedListener{on_synced};
  static gboolean on_cover_focused(GtkWidget* cover, GdkEvent* event, gpointer self);
  static void on_monitor_added(GdkDisplay* display, GdkMonitor* monitor, gpointer self);

  GtkWindow* window_;
  wl_display* display_;
  std::function<void(GtkWidget*)> on_cover_;
  std::function<void()> on_focused_;
  std::function<void()> shown_;
  std::vector<GtkWidget*> covers_;  // toplevels: destroyed, not unreferenced
  std::vector<std::pair<GdkFrameClock*, gulong>> unpainted_;
  wl_callback* sync_ = nullptr;
  guint settle_timer_ = 0;
  guint frame_limit_timer_ = 0;
  gulong monitor_added_handler_ = 0;
};

}  // namespace brixel::wayland
