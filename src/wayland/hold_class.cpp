/*
 * Swaps the Wayland app id of each window handed in for the held class, and puts the window's own
 * id back later. One list drives both: hold() adds a window to it, the window's destruction takes
 * it out, and give_back() empties it.
 */
#include "wayland/hold_class.h"

#include <gdk/gdkwayland.h>

#include <algorithm>
#include <utility>

namespace brixel::wayland {

std::string own_class(GtkWidget* window) {
  if (GtkApplication* app = gtk_window_get_application(GTK_WINDOW(window))) {
    if (const char* id = g_application_get_application_id(G_APPLICATION(app))) return id;
  }
  if (const char* name = g_get_prgname()) return name;
  const char* program_class = gdk_get_program_class();
  return program_class ? program_class : "";
}

void HeldClass::hold(GtkWidget* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window == nullptr || !GDK_IS_WAYLAND_WINDOW(gdk_window)) return;
  // A second entry for the same window would also connect a second destroy handler.
  if (std::any_of(held_.begin(), held_.end(),
                  [window](const Held& h) { return h.window == window; }))
    return;
  held_.push_back({window, own_class(window)});
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroyed), this);
  gdk_wayland_window_set_application_id(gdk_window, kHeldClass);
}

void HeldClass::on_destroyed(GtkWidget* window, gpointer self) {
  auto& held = static_cast<HeldClass*>(self)->held_;
  held.erase(std::remove_if(held.begin(), held.end(),
                            [window](const Held& h) { return h.window == window; }),
             held.end());
}

void HeldClass::give_back() {
  // The list is emptied first, so a later call, such as the destructor's, finds nothing to do. The
  // destroy handlers carry a bare pointer to this object and must go before it does.
  for (const Held& h : std::exchange(held_, {})) {
    g_signal_handlers_disconnect_by_func(h.window, reinterpret_cast<gpointer>(on_destroyed), this);
    if (GdkWindow* gdk_window = gtk_widget_get_window(h.window))
      gdk_wayland_window_set_application_id(gdk_window, h.own.c_str());
  }
}

}  // namespace brixel::wayland
