#include "shell/window.h"

#include <algorithm>
#include <utility>

#include "assets/asset_table.h"
#include "build_config.h"
#include "common/startup_trace.h"
#include "shell/page_scheme.h"

namespace brixel::shell {
namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 460;
// Room left around the window on a screen too small for it (high scaling, a netbook):
// enough for a window manager's title bar and borders.
constexpr int kFrameAllowanceX = 16;
constexpr int kFrameAllowanceY = 64;

GdkMonitor* first_monitor(GdkDisplay* display) {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  return monitor != nullptr ? monitor : gdk_display_get_monitor(display, 0);
}

// The window's own size, made smaller where the work area leaves no room for it: the
// page then scrolls inside it rather than running off the screen.
std::pair<int, int> fitted_size(GdkDisplay* display) {
  GdkMonitor* monitor = display ? first_monitor(display) : nullptr;
  if (monitor == nullptr) return {kWidth, kHeight};
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return {std::clamp(area.width - kFrameAllowanceX, 1, kWidth),
          std::clamp(area.height - kFrameAllowanceY, 1, kHeight)};
}

GdkPixbuf* window_icon() {
  auto pixels = assets::window_icon_rgba();
  GBytes* bytes = g_bytes_new_static(pixels.data(), pixels.size());
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, assets::kWindowIconSize,
                                assets::kWindowIconSize, assets::kWindowIconSize * 4);
  g_bytes_unref(bytes);
  return icon;
}

// Storage persists between runs (the page keeps "help-seen" in local storage),
// under the user's XDG directories for this application id.
GObjectPtr<WebKitWebContext> make_web_context() {
  GCharPtr data_dir(g_build_filename(g_get_user_data_dir(), config::kAppId, nullptr));
  GCharPtr cache_dir(g_build_filename(g_get_user_cache_dir(), config::kAppId, nullptr));
  auto manager = adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr));
  auto context = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  // One small page from memory, never navigated away from: nothing is worth caching.
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(context.get());
  return context;
}

// The page is flat colour, text and one CSS animation, which software painting draws
// as fast as the GPU path; leaving that path out spares each start its GL set-up in
// the web process and keeps some 60 MiB of graphics buffers and driver state from
// ever being mapped. The features below the page never uses.
void configure_web_view(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  // A reload (after a crashed web process) starts the page afresh anyway.
  webkit_settings_set_enable_page_cache(settings, FALSE);
}

// Only the page's own origin may be shown; links, other origins and new windows
// are refused, so no remote content ever runs in the view.
gboolean decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer /*unused*/) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !is_page_origin(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;  // the default: allow
}

}  // namespace

MainWindow::MainWindow(GtkApplication* app) : context_(make_web_context()) {
  trace::mark("web_context_made");
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (app != nullptr) gtk_window_set_application(window_, app);
  gtk_window_set_title(window_, config::kProductName);
  const auto [width, height] = fitted_size(gdk_display_get_default());
  gtk_window_set_default_size(window_, width, height);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_gravity(window_, GDK_GRAVITY_STATIC);
  auto icon = adopt(window_icon());
  gtk_window_set_icon(window_, icon.get());

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);

  web_view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), nullptr));
  trace::mark("web_view_made");
  configure_web_view(web_view_);
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(web_view_), TRUE, TRUE, 0);

  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  // The application ends with its last window; the shell ends a lock before that.
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
}

MainWindow::~MainWindow() {
  if (window_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
}

void MainWindow::on_destroy(GtkWidget* /*widget*/, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  window->window_ = nullptr;
  window->box_ = nullptr;
  window->menu_bar_ = nullptr;
  window->web_view_ = nullptr;
}

void MainWindow::load_page() {
  // The load first: it starts the web processes, which then come up while the
  // window is realized and mapped, instead of after it.
  webkit_web_view_load_uri(web_view_, kPageUri);
  gtk_widget_show_all(GTK_WIDGET(window_));
}

void MainWindow::set_menu_bar(GtkWidget* bar) {
  if (box_ == nullptr) return;
  menu_bar_ = bar;
  gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
}

void MainWindow::set_menu_visible(bool visible) {
  if (menu_bar_ == nullptr) return;
  gtk_widget_set_visible(menu_bar_, visible);
}

bool MainWindow::set_fullscreen(bool on) {
  if (window_ == nullptr) return false;
  if (on) {
    if (!is_fullscreen()) {
      gtk_window_get_size(window_, &normal_width_, &normal_height_);
    }
    leaving_fullscreen_ = false;
    gtk_window_fullscreen(window_);
  } else {
    leaving_fullscreen_ = is_fullscreen();
    gtk_window_unfullscreen(window_);
  }
  return true;
}

bool MainWindow::center() {
  if (window_ == nullptr) return false;
  if (leaving_fullscreen_ || is_fullscreen()) {
    centre_when_restored_ = true;  // with the frame measured before full screen
    return true;
  }
  move_to_centre();
  return true;
}

gboolean MainWindow::on_window_state(GtkWidget* /*widget*/, GdkEventWindowState* event,
                                     gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  if (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) return FALSE;
  window->leaving_fullscreen_ = false;
  if (window->centre_when_restored_) {
    window->centre_when_restored_ = false;
    window->move_to_centre();
  }
  return FALSE;
}

bool MainWindow::is_fullscreen() const {
  if (window_ == nullptr) return false;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  return gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN);
}

// The window's own area goes to the middle of the work area. The window's gravity is
// static, so the move names the window's own corner, not its frame's: no frame has to
// be measured, which a busy window manager may not have drawn yet.
void MainWindow::move_to_centre() {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkMonitor* monitor =
      gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
  if (monitor == nullptr) monitor = first_monitor(display);
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = normal_width_, height = normal_height_;
  if (width <= 0 || height <= 0) gtk_window_get_size(window_, &width, &height);
  gtk_window_move(window_, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

}  // namespace brixel::shell
