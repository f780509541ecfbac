#include "events/app_handle.h"

#include <glib.h>

namespace brixel::events {
namespace {

struct PendingEvent {
  std::shared_ptr<const AppHandle::Deliver> deliver;
  std::string event;
  std::string payload;
};

gboolean deliver_on_main(gpointer data) {
  const auto* pending = static_cast<const PendingEvent*>(data);
  try {
    (*pending->deliver)(pending->event, pending->payload);
  } catch (...) {
    // A failed emission is dropped; nothing may unwind into the main loop.
  }
  return G_SOURCE_REMOVE;
}

void free_pending(gpointer data) {
  std::unique_ptr<PendingEvent> owned(static_cast<PendingEvent*>(data));
}

}  // namespace

AppHandle::AppHandle(Deliver deliver)
    : deliver_(std::make_shared<const Deliver>(std::move(deliver))) {}

void AppHandle::emit(std::string_view event, std::string payload_json) const {
  if (!deliver_) return;
  auto pending = std::make_unique<PendingEvent>(
      PendingEvent{deliver_, std::string(event), std::move(payload_json)});
  // The default main context belongs to the GTK main loop; invoking there puts the
  // delivery on the main thread whichever thread we are on.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver_on_main, pending.release(),
                             free_pending);
}

}  // namespace brixel::events
