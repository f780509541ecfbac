#pragma once
// The event sink: the handle through which native code sends events to the page.
// Cheap to copy; emit() may be called from any thread. No GTK types here, so any
// module can hold one; the shell makes it, the lower layers only emit through it.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brixel::events {

class AppHandle {
 public:
  // Runs on the main thread for every emitted event.
  using Deliver = std::function<void(const std::string& event, const std::string& payload_json)>;

  AppHandle() = default;  // holds nothing: emit() drops every event
  explicit AppHandle(Deliver deliver);

  // Any thread. Queues the event on the default main context and returns at once;
  // the page's listeners for that name receive it when the main loop gets to it,
  // never on the calling thread. Undeliverable events are dropped.
  void emit(std::string_view event, std::string payload_json) const;

  // Any thread but the main one. Like emit, then waits until the main loop has
  // delivered the event, or until the handle is disconnected. False when the event
  // was dropped.
  bool emit_and_wait(std::string_view event, std::string payload_json) const;

  // Main thread. This handle and every copy of it stop delivering: events already
  // queued are dropped when their turn comes, and waiting senders are let go.
  void disconnect() const;

  explicit operator bool() const { return link_ != nullptr; }

  struct Link;

 private:
  std::shared_ptr<Link> link_;
};

}  // namespace brixel::events
