#pragma once
// Taking input devices with XIGrabDevice: one device, a set of them with the
// bounded retry (another client's grab, an open menu or a drag usually ends within
// a moment), and every master device or none. Grab thread, or the thread that owns
// the connection of a probe; each call blocks that thread for at most about a
// second.
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lock/x11/grab_resources.h"
#include "lock/x11/input_device.h"

namespace brixel::lock {

// X screen lockers wait about this long for another client's grab to end too.
inline constexpr std::chrono::milliseconds kGrabPatience{1000};
inline constexpr std::chrono::milliseconds kGrabRetryEvery{20};

// The events every grab asks for: XI_KeyPress, XI_KeyRelease, XI_ButtonPress,
// XI_ButtonRelease, XI_Motion.
inline constexpr std::uint32_t kGrabMask =
    (1u << XCB_INPUT_KEY_PRESS) | (1u << XCB_INPUT_KEY_RELEASE) | (1u << XCB_INPUT_BUTTON_PRESS) |
    (1u << XCB_INPUT_BUTTON_RELEASE) | (1u << XCB_INPUT_MOTION);
static_assert(kGrabMask == 0x7C);

// Writes each distinct line once: a device tried again and again for a second
// reports each kind of outcome a single time.
class OnceLog {
 public:
  void line(const std::string& text);

 private:
  std::set<std::string> written_;
};

enum class GrabOutcome { held, busy, refused };

// One XIGrabDevice behind the grab's cursor. `announce` writes the success line.
GrabOutcome grab_device(GrabResources& grab, xcb_window_t root, const Device& device, OnceLog& log,
                        bool announce);

// Takes each device, trying again until `deadline` those that another client holds
// or that are frozen.
void grab_patiently(GrabResources& grab, xcb_window_t root, std::vector<Device> devices,
                    OnceLog& log, bool announce, std::chrono::steady_clock::time_point deadline);

// Every master device there is that the lock takes (GrabResources::takes), those that
// appear meanwhile included, or none:
// whatever was taken goes back before a refusal, and the refusal names what could
// not be taken ("XI2 grab could not take ..."; with `lock`, "XI2 grab failed;
// aborting lock" before it, and a line for each device taken). The devices as last
// queried, or nothing.
std::optional<std::vector<Device>> grab_every_master(GrabResources& grab, xcb_window_t root,
                                                     OnceLog& log, bool lock);

}  // namespace brixel::lock
