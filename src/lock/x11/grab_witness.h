#pragma once
// Whether the lock's grab still holds. The server lets a grab go without a word to
// its owner (a grab-break key, another client's XKB action), so a second connection
// of the grab thread tries each master device now and then: a device it can take
// was free, and one that the lock's own connection cannot take again is held by
// another client. Grab thread only.
#include <xcb/xcb.h>

#include <optional>
#include <string>

#include "lock/x11/grab_resources.h"
#include "lock/x11/xcb_owners.h"

namespace brixel::lock {

class GrabWitness {
 public:
  // Opens its connection to the default display.
  GrabWitness();

  bool usable() const;
  std::string error_text() const;

  // Nothing while every master device the lock holds is still its own; otherwise
  // the line that says which is not.
  std::optional<std::string> check(GrabResources& grab, xcb_window_t root);

 private:
  XcbConnection connection_;
};

}  // namespace brixel::lock
