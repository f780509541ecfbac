#include "wayland/hold_answer.h"

#include <gdk/gdkwayland.h>

#include <string>
#include <utility>

#include "build_config.h"
#include "common/glib_ptr.h"
#include "common/log_line.h"
#include "events/events.h"

namespace brixel::wayland {
namespace {

// How soon the compositor's dialog takes the focus once it asks; without a dialog by
// then, its silence was a refusal it remembered.
constexpr guint kDialogExpectedMs = 3000;
constexpr gint kLookupLimitMs = 2000;

// Where GNOME Shell keeps the person's answer, under the application's desktop id.
constexpr const char* kStoreName = "org.freedesktop.impl.portal.PermissionStore";
constexpr const char* kStorePath = "/org/freedesktop/impl/portal/PermissionStore";
constexpr const char* kStoreTable = "gnome";
constexpr const char* kStoreId = "shortcuts-inhibitor";

wl_seat* default_wl_seat(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  return gdk_wayland_seat_get_wl_seat(gdk_display_get_default_seat(display));
}

wl_surface* window_surface(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk_window ? gdk_wayland_window_get_wl_surface(gdk_window) : nullptr;
}

// True when the store's table says the person refused this application.
bool kept_refusal(GVariant* reply) {
  GVariant* apps = nullptr;
  GVariant* data = nullptr;
  g_variant_get(reply, "(@a{sas}v)", &apps, &data);
  const std::string desktop_id = std::string(config::kAppId) + ".desktop";
  const gchar** answers = nullptr;
  bool refused = false;
  if (g_variant_lookup(apps, desktop_id.c_str(), "^a&s", &answers)) {
    refused = answers[0] != nullptr && std::string(answers[0]) == "DENIED";
    g_free(answers);
  }
  g_variant_unref(apps);
  g_variant_unref(data);
  return refused;
}

}  // namespace

SurfaceInhibitor::SurfaceInhibitor(zwp_keyboard_shortcuts_inhibit_manager_v1* manager,
                                   wl_surface* surface, wl_seat* seat,
                                   std::function<void()> on_active,
                                   std::function<void()> on_inactive)
    : inhibitor_(
          zwp_keyboard_shortcuts_inhibit_manager_v1_inhibit_shortcuts(manager, surface, seat)),
      surface_(surface),
      on_active_(std::move(on_active)),
      on_inactive_(std::move(on_inactive)) {
  zwp_keyboard_shortcuts_inhibitor_v1_add_listener(inhibitor_.get(), &kListener, this);
}

void SurfaceInhibitor::on_active(void* self, zwp_keyboard_shortcuts_inhibitor_v1* /*inhibitor*/) {
  auto* inhibitor = static_cast<SurfaceInhibitor*>(self);
  inhibitor->active_ = true;
  if (inhibitor->on_active_) inhibitor->on_active_();
}

void SurfaceInhibitor::on_inactive(void* self, zwp_keyboard_shortcuts_inhibitor_v1* /*inhibitor*/) {
  auto* inhibitor = static_cast<SurfaceInhibitor*>(self);
  inhibitor->active_ = false;
  if (inhibitor->on_inactive_) inhibitor->on_inactive_();
}

ShortcutsQuestion::ShortcutsQuestion(GtkWindow* window, wl_display* display,
                                     zwp_keyboard_shortcuts_inhibit_manager_v1* manager,
                                     events::AppHandle app)
    : window_(window), display_(display), manager_(manager), app_(std::move(app)) {}

ShortcutsQuestion::~ShortcutsQuestion() {
  stop_following();
}

void ShortcutsQuestion::ask(std::function<void(QuestionOutcome)> done,
                            std::function<void(wl_surface*)> restored) {
  done_ = std::move(done);
  restored_ = std::move(restored);
  pending_ = true;
  dialog_seen_ = false;
  focus_out_handler_ = g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  focus_in_handler_ = g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  answer_limit_timer_ = g_timeout_add(kAnswerLimitMs, on_answer_limit, this);
  look_up_kept_answer();
}

// A kept refusal is never asked again by the shell, which answers it with silence;
// reading it first refuses at once, for the reason it really is.
void ShortcutsQuestion::look_up_kept_answer() {
  GApplication* application = g_application_get_default();
  GDBusConnection* bus =
      application != nullptr ? g_application_get_dbus_connection(application) : nullptr;
  if (bus == nullptr) {
    request();
    return;
  }
  lookup_ = adopt(g_cancellable_new());
  g_dbus_connection_call(bus, kStoreName, kStorePath, kStoreName, "Lookup",
                         g_variant_new("(ss)", kStoreTable, kStoreId), G_VARIANT_TYPE("(a{sas}v)"),
                         G_DBUS_CALL_FLAGS_NONE, kLookupLimitMs, lookup_.get(), on_kept_answer,
                         this);
}

void ShortcutsQuestion::on_kept_answer(GObject* bus, GAsyncResult* result, gpointer self) {
  GError* raw_error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw_error);
  GErrorPtr error(raw_error);
  if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto* question = static_cast<ShortcutsQuestion*>(self);
  question->lookup_.reset();
  const bool refused = reply != nullptr && kept_refusal(reply);
  if (reply != nullptr) g_variant_unref(reply);
  if (refused) {
    log_line("the compositor keeps a refusal to let Brixel inhibit its shortcuts");
    question->finish(QuestionOutcome::refused);
    return;
  }
  question->request();  // no store, no entry, or not refused: the compositor decides
}

void ShortcutsQuestion::request() {
  wl_surface* surface = window_surface(window_);
  inhibitor_ = std::make_unique<SurfaceInhibitor>(
      manager_, surface, default_wl_seat(window_), [this] { finish(QuestionOutcome::granted); },
      [this, surface] {
        if (restored_) restored_(surface);
      });
  first_sync_.reset(wl_display_sync(display_));
  wl_callback_add_listener(first_sync_.get(), &kSyncListener, this);
  wl_display_flush(display_);
}

// The compositor's own answer (a grant it keeps, or none to give) comes before its
// reply to a sync sent right after the request; no answer by then means it asks.
// Once its dialog has gone, a grant has come before the reply to the next sync.
void ShortcutsQuestion::on_sync_done(void* self, wl_callback* callback, uint32_t /*data*/) {
  auto* question = static_cast<ShortcutsQuestion*>(self);
  const bool after_dialog = callback == question->dialog_sync_.get();
  (after_dialog ? question->dialog_sync_ : question->first_sync_).reset();
  if (!question->pending_) return;
  if (after_dialog) {
    log_line("the compositor refused to let Brixel inhibit its shortcuts");
    question->finish(QuestionOutcome::refused);
    return;
  }
  question->set_asking(true);
  log_line("the compositor is asking whether Brixel may inhibit its shortcuts");
  if (!question->dialog_seen_)
    question->no_dialog_timer_ = g_timeout_add(kDialogExpectedMs, on_no_dialog, question);
}

gboolean ShortcutsQuestion::on_no_dialog(gpointer self) {
  auto* question = static_cast<ShortcutsQuestion*>(self);
  question->no_dialog_timer_ = 0;
  log_line("the compositor answered with silence and no question: a refusal it keeps");
  question->finish(QuestionOutcome::refused);
  return G_SOURCE_REMOVE;
}

gboolean ShortcutsQuestion::on_answer_limit(gpointer self) {
  auto* question = static_cast<ShortcutsQuestion*>(self);
  question->answer_limit_timer_ = 0;
  log_line("no answer from the compositor within " + std::to_string(kAnswerLimitMs / 1000) +
           " s; taking it as a refusal");
  question->dismiss_dialog();
  question->finish(QuestionOutcome::silent);
  return G_SOURCE_REMOVE;
}

// The compositor's question is a dialog of its own that takes the focus.
gboolean ShortcutsQuestion::on_focus_out(GtkWidget* /*widget*/, GdkEvent* /*event*/,
                                         gpointer self) {
  auto* question = static_cast<ShortcutsQuestion*>(self);
  if (!question->pending_ || question->inhibitor_ == nullptr) return FALSE;
  question->dialog_seen_ = true;
  if (question->no_dialog_timer_ != 0) g_source_remove(question->no_dialog_timer_);
  question->no_dialog_timer_ = 0;
  return FALSE;
}

gboolean ShortcutsQuestion::on_focus_in(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer self) {
  auto* question = static_cast<ShortcutsQuestion*>(self);
  if (!question->pending_ || !question->dialog_seen_ || question->dialog_sync_) return FALSE;
  question->dialog_sync_.reset(wl_display_sync(question->display_));
  wl_callback_add_listener(question->dialog_sync_.get(), &kSyncListener, question);
  wl_display_flush(question->display_);
  return FALSE;
}

void ShortcutsQuestion::set_asking(bool asking) {
  if (asking == asking_) return;
  asking_ = asking;
  app_.emit(events::kLockAsking, std::string(asking ? events::kTrue : events::kFalse));
}

void ShortcutsQuestion::stop_following() {
  pending_ = false;
  if (lookup_) g_cancellable_cancel(lookup_.get());
  lookup_.reset();
  first_sync_.reset();
  dialog_sync_.reset();
  for (guint* timer : {&answer_limit_timer_, &no_dialog_timer_}) {
    if (*timer != 0) g_source_remove(*timer);
    *timer = 0;
  }
  for (gulong* handler : {&focus_out_handler_, &focus_in_handler_}) {
    if (*handler != 0) g_signal_handler_disconnect(window_, *handler);
    *handler = 0;
  }
}

void ShortcutsQuestion::finish(QuestionOutcome outcome) {
  if (!pending_) return;
  stop_following();
  set_asking(false);
  if (outcome != QuestionOutcome::granted) inhibitor_.reset();
  if (auto done = std::move(done_)) done(outcome);
}

void ShortcutsQuestion::cancel() {
  if (!pending_) return;
  dismiss_dialog();
  stop_following();
  set_asking(false);
  inhibitor_.reset();
  done_ = nullptr;
}

// GNOME keeps its dialog on screen when the inhibitor that asked goes, and takes it
// down only with the surface it asked for; so the window comes back on a new one.
void ShortcutsQuestion::dismiss_dialog() {
  if (inhibitor_ == nullptr || inhibitor_->active()) return;
  inhibitor_.reset();
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return;  // going, and its surface with it
  log_line("withdrawing the question: the window comes back on a new surface");
  gtk_widget_hide(GTK_WIDGET(window_));
  gtk_widget_show(GTK_WIDGET(window_));
}

}  // namespace brixel::wayland
