#pragma once
// Why a lock was refused, and how each reason is told: the line the program writes,
// the name on the wire, and the key of the page's text for it. Any thread.
#include <string_view>

namespace brixel::lock {

// Why a lock was refused; the page names each one in its own words.
enum class Refusal {
  devices_held,         // another program holds the keyboard or the pointer
  other_instance,       // another Brixel is locking
  record_unwritable,    // the recovery file cannot be written and synced
  compositor_refused,   // the compositor refused, remembered a Deny, or cannot inhibit
  compositor_silent,    // the compositor never answered
  settings_unreadable,  // the overlay key or the keyboard options cannot be read
  record_unreadable,    // an unreadable recovery file was set aside and is still there
  thread_unavailable,   // a thread the lock needs could not be started (a process limit)
  settings_returning,   // an earlier lock's settings were still being given back
};

// The line a refusal writes, without the "[Brixel] " prefix.
[[nodiscard]] const char* refusal_line(Refusal reason);

// The reason's name on the wire: "devices_held", "other_instance", ...
[[nodiscard]] std::string_view refusal_name(Refusal reason);

// The key of the page's text for the reason ("refused_devices_held", ...), as
// ui/main.js looks it up in the catalogue.
[[nodiscard]] std::string_view refusal_text_key(Refusal reason);

}  // namespace brixel::lock
