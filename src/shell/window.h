#pragma once
// The main window: a GTK window with the menu bar slot above the web view that
// shows the page. Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gobject.h"

namespace brixel::shell {

// The page's window operations, as the bridge sees them.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  // False when the window can no longer be asked (it is gone).
  virtual bool set_fullscreen(bool on) = 0;
  virtual bool center() = 0;
};

class MainWindow final : public WindowOps {
 public:
  // Creates the window (400 x 460, centred; load_page shows it) as a window of
  // `app` (which then runs while the window exists; none for a window of its own).
  explicit MainWindow(GtkApplication* app = nullptr);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  // Destroys the window if it still exists.
  ~MainWindow();

  GtkWindow* window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }
  GtkWidget* menu_bar() const { return menu_bar_; }

  // Starts loading the page and shows the window; call once the bridge is attached.
  void load_page();

  // Puts the menu bar at the top of the window, above the web view, and shows it.
  void set_menu_bar(GtkWidget* bar);
  void set_menu_visible(bool visible);

  bool set_fullscreen(bool on) override;
  bool center() override;

 private:
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  bool is_fullscreen() const;
  void move_to_centre();

  GObjectPtr<WebKitWebContext> context_;
  // The window manager leaves full screen after we ask; a centring asked for in
  // between waits for it, or the window manager's restore would undo it.
  bool leaving_fullscreen_ = false;
  bool centre_when_restored_ = false;
  // The size before full screen, which the window manager gives back on leaving
  // it. Centring uses it: the restored size itself may arrive after the state.
  int normal_width_ = 0;
  int normal_height_ = 0;
  GtkWindow* window_ = nullptr;  // owned by GTK's list of toplevels; null once destroyed
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
};

}  // namespace brixel::shell
