#pragma once
// The core pointer's button mapping while locked. Another client's SetPointerMapping
// can map every button to 0: then no press reaches the lock and the long press can
// never end it. While locked such a mapping is replaced at once (by the mapping
// before the lock, or one to one where that maps nothing either), and at the end the
// mapping before the lock is put back. Grab thread only, on the grab's connection.
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace brixel::lock {

// True when at least one button of `map` reaches a client. Pure.
bool any_button_mapped(const std::vector<std::uint8_t>& map);

class PointerMapping {
 public:
  explicit PointerMapping(xcb_connection_t* connection) : connection_(connection) {}

  // Keeps the mapping as the lock found it, and mends it if it maps nothing.
  void start();

  // A MappingNotify for the pointer came: mended again if it maps nothing now.
  void changed();

  // The mapping as the lock found it comes back if the lock ever replaced one. A
  // button still down makes the server refuse for a moment (MappingBusy): tried
  // again for a bounded while.
  void restore();

 private:
  std::optional<std::vector<std::uint8_t>> read();
  std::uint8_t set(const std::vector<std::uint8_t>& map);
  void mend_if_dead();

  xcb_connection_t* connection_;
  std::optional<std::vector<std::uint8_t>> before_;
  bool mended_ = false;
};

}  // namespace brixel::lock
