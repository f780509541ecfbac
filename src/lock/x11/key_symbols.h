#pragma once
// Which keysym a key code gives in the keyboard's current layout (the core keyboard
// mapping), read again whenever the mapping changes. Grab thread only (its own
// connection).
#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

namespace brixel::lock {

class KeySymbols {
 public:
  explicit KeySymbols(xcb_connection_t* connection) : connection_(connection) {}

  // The mapping changed: read it again before the next lookup.
  void invalidate() { read_ = false; }

  // The keysym of `code` in layout group `group` without modifiers; 0 when none.
  std::uint32_t lookup(std::uint32_t code, std::uint8_t group);

 private:
  void read();

  xcb_connection_t* connection_;
  bool read_ = false;
  std::uint8_t first_code_ = 0;
  std::uint8_t per_code_ = 0;
  std::vector<std::uint32_t> keysyms_;
};

}  // namespace brixel::lock
