/*
 * Puts a full-screen window on each monitor but the lock window's own and reports when the covers
 * should be in place. The wait is a chain of main loop callbacks: the covers' first paints or a
 * time limit, then a sync reply, then a settling delay, then the caller's function. Uncovering can
 * break the chain at whichever link it has reached, because the pending handlers, timers and sync
 * are kept in fields.
 */
#include "wayland/hold_covers.h"

#include <gdk/gdkwayland.h>

#include <algorithm>
#include <utility>

#include "common/gobject_ptr.h"
#include "common/log_line.h"

namespace brixel::wayland {
namespace {

// The page's own background, for the monitors the page is not on.
constexpr const char* kCoverCss = "window { background: #173f5f; }";
// GNOME's compositors open a window with a short animation, and clicks pass through
// it until it has grown to its place.
constexpr guint kOpeningAnimationMs = 600;
// A compositor that shows no frame within this long shows none: go on without it.
constexpr guint kFrameLimitMs = 3000;

}  // namespace

MonitorCovers::MonitorCovers(GtkWindow* window, wl_display* display,
                             std::function<void(GtkWidget*)> on_cover,
                             std::function<void()> on_focused)
    : window_(window),
      display_(display),
      on_cover_(std::move(on_cover)),
      on_focused_(std::move(on_focused)) {}

MonitorCovers::~MonitorCovers() {
  uncover();
}

void MonitorCovers::cover(std::function<void()> shown) {
  shown_ = std::move(shown);
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkDisplay* display = gdk_window_get_display(gdk_window);
  GdkMonitor* own = gdk_display_get_monitor_at_window(display, gdk_window);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    if (gdk_display_get_monitor(display, i) != own) add_cover(i);
  }
  // Connected before the wait: with no other monitor the wait ends at once and runs `shown` inside
  // this call, and an uncover() made from there has to find the handler to disconnect it.
  monitor_added_handler_ =
      g_signal_connect(display, "monitor-added", G_CALLBACK(on_monitor_added), this);
  wait_for_frames();
}

GtkWidget* MonitorCovers::add_cover(int monitor) {
  auto css = adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), kCoverCss, -1, nullptr);
  GtkWidget* cover = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(cover), FALSE);
  gtk_window_set_title(GTK_WINDOW(cover), gtk_window_get_title(window_));
  gtk_style_context_add_provider(gtk_widget_get_style_context(cover), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_window_fullscreen_on_monitor(GTK_WINDOW(cover), gtk_widget_get_screen(cover), monitor);
  g_signal_connect(cover, "focus-in-event", G_CALLBACK(on_cover_focused), this);
  // Showing the window creates its GdkWindow, which contains() and wait_for_frames() read, so this
  // comes before the cover is listed.
  gtk_widget_show(cover);
  covers_.push_back(cover);
  if (on_cover_) on_cover_(cover);
  return cover;
}

// Each cover's first frame painted, then the compositor's reply to a sync sent
// after them (it has them all), then its opening animation.
void MonitorCovers::wait_for_frames() {
  // For example, with three monitors and the window on the second, two clocks are waited for. If
  // one of them never paints, the limit ends the wait after 3000 ms, and `shown` runs no sooner
  // than 3600 ms after the start.
  for (GtkWidget* cover : covers_) {
    GdkFrameClock* clock = gdk_window_get_frame_clock(gtk_widget_get_window(cover));
    unpainted_.emplace_back(clock,
                            g_signal_connect(clock, "after-paint", G_CALLBACK(on_painted), this));
    // Asks for a new frame, so after-paint still comes if the cover had painted before the handler
    // was connected.
    gtk_widget_queue_draw(cover);
  }
  frame_limit_timer_ = g_timeout_add(
      kFrameLimitMs,
      [](gpointer self) {
        auto* covers = static_cast<MonitorCovers*>(self);
        // Cleared first because after_frames() removes a timer whose id is still set, and this one
        // ends by its return value.
        covers->frame_limit_timer_ = 0;
        log_line("a cover showed no frame in time; going on");
        // A late paint must not start after_frames() a second time.
        for (auto& [clock, handler] : covers->unpainted_)
          g_signal_handler_disconnect(clock, handler);
        covers->unpainted_.clear();
        covers->after_frames();
        return G_SOURCE_REMOVE;
      },
      this);
  if (unpainted_.empty()) after_frames();
}

void MonitorCovers::on_painted(GdkFrameClock* clock, gpointer self) {
  auto* covers = static_cast<MonitorCovers*>(self);
  auto& waiting = covers->unpainted_;
  auto found = std::find_if(waiting.begin(), waiting.end(),
                            [clock](const auto& entry) { return entry.first == clock; });
  if (found == waiting.end()) return;
  g_signal_handler_disconnect(found->first, found->second);
  waiting.erase(found);
  if (waiting.empty()) covers->after_frames();
}

void MonitorCovers::after_frames() {
  if (frame_limit_timer_ != 0) g_source_remove(frame_limit_timer_);
  frame_limit_timer_ = 0;
  if (covers_.empty()) {
    // Moved to a local first, so an uncover() made inside the callback cannot destroy the function
    // while it runs.
    if (auto shown = std::move(shown_)) shown();
    return;
  }
  sync_ = wl_display_sync(display_);
  wl_callback_add_listener(sync_, &kSyncedListener, this);
  wl_display_flush(display_);
}

void MonitorCovers::on_synced(void* self, wl_callback* callback, uint32_t /*data*/) {
  auto* covers = static_cast<MonitorCovers*>(self);
  // The proxy is destroyed here and the field cleared, so uncover() does not destroy it again.
  wl_callback_destroy(callback);
  covers->sync_ = nullptr;
  covers->settle_timer_ = g_timeout_add(kOpeningAnimationMs, on_settled, covers);
}

gboolean MonitorCovers::on_settled(gpointer self) {
  auto* covers = static_cast<MonitorCovers*>(self);
  covers->settle_timer_ = 0;
  if (auto shown = std::move(covers->shown_)) shown();
  return G_SOURCE_REMOVE;
}

void MonitorCovers::on_monitor_added(GdkDisplay* display, GdkMonitor* monitor, gpointer self) {
  auto* covers = static_cast<MonitorCovers*>(self);
  // The signal gives a monitor object while add_cover() takes an index, hence the search. This
  // cover is not added to unpainted_, so a `shown` still pending does not wait for its frame.
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    if (gdk_display_get_monitor(display, i) != monitor) continue;
    covers->add_cover(i);
    log_line("a monitor was plugged in while locked; it is covered now");
  }
}

gboolean MonitorCovers::on_cover_focused(GtkWidget* /*cover*/, GdkEvent* /*event*/, gpointer self) {
  auto* covers = static_cast<MonitorCovers*>(self);
  if (covers->on_focused_) covers->on_focused_();
  return FALSE;
}

bool MonitorCovers::contains(wl_surface* surface) const {
  return surface != nullptr && std::any_of(covers_.begin(), covers_.end(), [&](GtkWidget* cover) {
           GdkWindow* gdk_window = gtk_widget_get_window(cover);
           return gdk_window && gdk_wayland_window_get_wl_surface(gdk_window) == surface;
         });
}

void MonitorCovers::uncover() {
  shown_ = nullptr;
  // The handlers, timers and sync hold a bare pointer to this object, so they are all undone here,
  // for the destructor too. The display is reached through window_, which must still exist while
  // the monitor handler is connected.
  if (monitor_added_handler_ != 0) {
    g_signal_handler_disconnect(gtk_widget_get_display(GTK_WIDGET(window_)),
                                monitor_added_handler_);
    monitor_added_handler_ = 0;
  }
  for (auto& [clock, handler] : unpainted_) g_signal_handler_disconnect(clock, handler);
  unpainted_.clear();
  if (sync_ != nullptr) wl_callback_destroy(sync_);
  sync_ = nullptr;
  for (guint* timer : {&settle_timer_, &frame_limit_timer_}) {
    if (*timer != 0) g_source_remove(*timer);
    *timer = 0;
  }
  for (GtkWidget* cover : covers_) gtk_widget_destroy(cover);
  covers_.clear();
}

}  // namespace brixel::wayland
