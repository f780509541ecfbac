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

  // Any thread. Hands the event to the main loop and returns at once; the page's
  // listeners for that name receive it there. Undeliverable events are dropped.
  void emit(std::string_view event, std::string payload_json) const;

  explicit operator bool() const { return deliver_ != nullptr; }

 private:
  std::shared_ptr<const Deliver> deliver_;
};

}  // namespace brixel::events
