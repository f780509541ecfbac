#include "lock/x11/keys_up.h"

#include <algorithm>
#include <iterator>
#include <thread>

#include "lock/x11/grab_resources.h"
#include "lock/x11/input_watch.h"
#include "lock/x11/xcb_owners.h"

namespace brixel::lock {
namespace {

using namespace std::chrono_literals;

constexpr auto kKeysUpAfterLock = 3s;

}  // namespace

bool no_key_down(xcb_connection_t* c) {
  XcbPtr<xcb_query_keymap_reply_t> keymap(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
  return !keymap || std::all_of(std::begin(keymap->keys), std::end(keymap->keys),
                                [](std::uint8_t bits) { return bits == 0; });
}

void release_when_keys_up(GrabResources& grab, InputWatch& watch) {
  grab.release_pointers();
  const auto deadline = std::chrono::steady_clock::now() + kKeysUpAfterLock;
  while (watch.keys_down() && std::chrono::steady_clock::now() < deadline) {
    XcbPtr<xcb_generic_event_t> event(xcb_poll_for_event(grab.connection()));
    if (event) {
      watch.handle(*event);
    } else if (grab.failed()) {
      return;
    } else {
      std::this_thread::sleep_for(kKeysUpPoll);
    }
  }
}

}  // namespace brixel::lock
