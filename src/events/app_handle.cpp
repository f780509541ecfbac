#include "events/app_handle.h"

#include <glib.h>

#include <condition_variable>
#include <exception>
#include <mutex>

#include "common/log_line.h"

namespace brixel::events {

// Shared by every copy of one handle and by its events in flight.
struct AppHandle::Link {
  explicit Link(Deliver fn) : deliver(std::move(fn)) {}
  const Deliver deliver;  // called on the main thread only
  std::mutex mutex;
  std::condition_variable settled;
  bool connected = true;  // under `mutex`
};

namespace {

// One event on its way to the main loop. `done` is set, under the link's mutex,
// once the event has been delivered or dropped.
struct PendingEvent {
  std::shared_ptr<AppHandle::Link> link;
  std::string event;
  std::string payload;
  std::shared_ptr<bool> done;
};

bool still_connected(AppHandle::Link& link) {
  std::lock_guard lock(link.mutex);
  return link.connected;
}

gboolean deliver_on_main(gpointer data) {
  const auto* pending = static_cast<const PendingEvent*>(data);
  if (!still_connected(*pending->link)) return G_SOURCE_REMOVE;
  // A failed delivery is dropped, with a line; nothing may unwind into the main loop.
  try {
    pending->link->deliver(pending->event, pending->payload);
  } catch (const std::exception& error) {
    log_line("event " + pending->event + " dropped: " + error.what());
  } catch (...) {
    log_line("event " + pending->event + " dropped: unknown exception");
  }
  return G_SOURCE_REMOVE;
}

// Runs when the source is destroyed: after its dispatch, or with the context.
void free_pending(gpointer data) {
  std::unique_ptr<PendingEvent> owned(static_cast<PendingEvent*>(data));
  if (!owned->done) return;
  {
    std::lock_guard lock(owned->link->mutex);
    *owned->done = true;
  }
  owned->link->settled.notify_all();
}

void queue(const std::shared_ptr<AppHandle::Link>& link, std::string_view event,
           std::string payload, std::shared_ptr<bool> done) {
  auto pending = std::make_unique<PendingEvent>(
      PendingEvent{link, std::string(event), std::move(payload), std::move(done)});
  // An idle source on the default context runs only where that context is
  // iterated, which is the main loop; invoking would run it here whenever no loop
  // owns the context (before the loop starts, or once it has ended).
  g_idle_add_full(G_PRIORITY_DEFAULT, deliver_on_main, pending.release(), free_pending);
}

}  // namespace

AppHandle::AppHandle(Deliver deliver) : link_(std::make_shared<Link>(std::move(deliver))) {}

void AppHandle::emit(std::string_view event, std::string payload_json) const {
  if (!link_ || !still_connected(*link_)) return;
  queue(link_, event, std::move(payload_json), nullptr);
}

bool AppHandle::emit_and_wait(std::string_view event, std::string payload_json) const {
  if (!link_ || !still_connected(*link_)) return false;
  auto done = std::make_shared<bool>(false);
  queue(link_, event, std::move(payload_json), done);
  std::unique_lock lock(link_->mutex);
  link_->settled.wait(lock, [&] { return *done || !link_->connected; });
  return *done;
}

void AppHandle::disconnect() const {
  if (!link_) return;
  {
    std::lock_guard lock(link_->mutex);
    link_->connected = false;
  }
  link_->settled.notify_all();
}

}  // namespace brixel::events
