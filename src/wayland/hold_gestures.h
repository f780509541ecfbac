#pragma once
// GNOME Shell's own touch gestures while the hold runs. Its three- and
// four-finger swipes are the shell's, not shortcuts: the shell gates them by its
// own mode, which no application can change, so inhibiting shortcuts leaves them
// on. The overview they open is closed again at once through the shell's own
// `OverviewActive` property on the session bus. Main thread only (GDBus delivers
// its signals and replies to the main context here).
#include <gio/gio.h>

#include <functional>

namespace brixel::wayland {

class ShellGestures {
 public:
  // `closed` runs once an overview opened by a gesture has been closed.
  explicit ShellGestures(std::function<void()> closed) : closed_(std::move(closed)) {}
  ShellGestures(const ShellGestures&) = delete;
  ShellGestures& operator=(const ShellGestures&) = delete;
  ~ShellGestures() { stop(); }

  // Does nothing without a session bus or without the shell on it.
  void watch();
  void stop();

 private:
  void close_overview();
  void stop_closing();
  static gboolean on_again(gpointer self);
  static void on_properties_changed(GDBusConnection* bus, const gchar* sender, const gchar* path,
                                    const gchar* interface, const gchar* signal,
                                    GVariant* parameters, gpointer self);

  std::function<void()> closed_;
  GDBusConnection* bus_ = nullptr;  // the application's own, not ours to close
  guint subscription_ = 0;
  guint again_timer_ = 0;
};

}  // namespace brixel::wayland
