#pragma once
// The class the compositor knows the lock's windows by, while the hold runs.
//
// GNOME's compositor up to version 43 holds a newly mapped window back (no focus,
// stacked under the focused window) in its strict new-window mode only while the
// focused window's class is one of the terminals it lists; for every other window
// the new one takes the focus and its keys. So, while locked, each of the lock's
// windows presents such a class as its Wayland app id, and its own comes back at
// the release. The shell still knows the windows as this program's: it finds the
// application by the GApplication id and the process, not by a class no desktop
// entry names. Nothing here outlives the windows, so a crash leaves nothing to
// give back. Main thread only.
#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace brixel::wayland {

// The class the compositor's strict mode takes for a terminal's, and that no
// desktop entry of today's systems names.
inline constexpr const char* kHeldClass = "Multi-gnome-terminal";

class HeldClass {
 public:
  HeldClass() = default;
  HeldClass(const HeldClass&) = delete;
  HeldClass& operator=(const HeldClass&) = delete;
  ~HeldClass() { give_back(); }

  // Presents the held class for `window` (shown) until `give_back`.
  void hold(GtkWidget* window);
  // Every window held gets its own class back; one already destroyed is skipped.
  void give_back();

 private:
  struct Held {
    GtkWidget* window;
    std::string own;
  };
  static void on_destroyed(GtkWidget* window, gpointer self);
  std::vector<Held> held_;
};

// The app id GTK gave `window`: its application's id, else the program's name.
std::string own_class(GtkWidget* window);

}  // namespace brixel::wayland
