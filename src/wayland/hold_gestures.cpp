/*
 * Subscribes to the shell's property changes on the application's bus connection and answers an
 * opened overview with a request to close it, which a timer repeats. A report that it is closed
 * ends the timer and runs the owner's callback. Subscription and timer both carry a raw pointer to
 * the object, so stop() must end both before it goes.
 */
#include "wayland/hold_gestures.h"

#include <gtk/gtk.h>

#include "common/log_line.h"

namespace brixel::wayland {
namespace {

constexpr const char* kShellName = "org.gnome.Shell";
constexpr const char* kShellPath = "/org/gnome/Shell";
constexpr gint kCallLimitMs = 2000;
constexpr guint kAgainMs = 250;

}  // namespace

void ShellGestures::watch() {
  if (subscription_ != 0) return;
  GApplication* application = g_application_get_default();
  bus_ = application != nullptr ? g_application_get_dbus_connection(application) : nullptr;
  if (bus_ == nullptr) return;
  // The second kShellName is matched against the signal's first argument, the interface whose
  // properties changed.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, kShellName, "org.freedesktop.DBus.Properties", "PropertiesChanged", kShellPath,
      kShellName, G_DBUS_SIGNAL_FLAGS_NONE, on_properties_changed, this, nullptr);
}

void ShellGestures::stop() {
  // The timer must not outlive bus_, which its tick uses through close_overview().
  stop_closing();
  if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  subscription_ = 0;
  bus_ = nullptr;
}

void ShellGestures::on_properties_changed(GDBusConnection* /*bus*/, const gchar* /*sender*/,
                                          const gchar* /*path*/, const gchar* /*interface*/,
                                          const gchar* /*signal*/, GVariant* parameters,
                                          gpointer self) {
  auto* gestures = static_cast<ShellGestures*>(self);
  GVariant* changed = nullptr;
  // Only the dictionary is taken out; `@` hands over a reference of its own, hence the unref
  // below.
  g_variant_get(parameters, "(&s@a{sv}@as)", nullptr, &changed, nullptr);
  gboolean overview = FALSE;
  const bool told = g_variant_lookup(changed, "OverviewActive", "b", &overview);
  g_variant_unref(changed);
  // A change to other properties says nothing of the overview, so a running timer carries on.
  if (!told) return;
  if (!overview) {
    gestures->stop_closing();
    if (gestures->closed_) gestures->closed_();
    return;
  }
  log_line("the shell opened its overview while locked; closing it");
  gestures->close_overview();
  // A swipe still under way shows the overview again when it ends: so the overview
  // is closed again until the shell says it is closed.
  if (gestures->again_timer_ == 0)
    gestures->again_timer_ = g_timeout_add(kAgainMs, on_again, gestures);
}

gboolean ShellGestures::on_again(gpointer self) {
  static_cast<ShellGestures*>(self)->close_overview();
  return G_SOURCE_CONTINUE;
}

void ShellGestures::stop_closing() {
  if (again_timer_ != 0) g_source_remove(again_timer_);
  again_timer_ = 0;
}

void ShellGestures::close_overview() {
  // No callback is given, so a failed call goes unnoticed here; the timer's next tick sends it
  // again.
  g_dbus_connection_call(
      bus_, kShellName, kShellPath, "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", kShellName, "OverviewActive", g_variant_new_boolean(FALSE)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr, nullptr);
}

}  // namespace brixel::wayland
