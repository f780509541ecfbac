/*
 * Checks the core pointer's button mapping and replaces it when every button maps to 0. The
 * mapping read at the start is the first choice for the replacement and the one put back at the
 * end; without it, later changes are ignored and nothing is restored.
 */
#include "lock/x11/pointer_mapping.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/log_line.h"
#include "lock/x11/xcb_owners.h"

namespace brixel::lock {
namespace {

using namespace std::chrono_literals;
// A button held through the unlock (the long press's own) is let go within this.
constexpr auto kBusyPatience = 3s;
constexpr auto kBusyRetryEvery = 20ms;

std::vector<std::uint8_t> one_to_one(std::size_t buttons) {
  std::vector<std::uint8_t> map(buttons);
  for (std::size_t i = 0; i < buttons; ++i) map[i] = static_cast<std::uint8_t>(i + 1);
  return map;
}

}  // namespace

bool any_button_mapped(const std::vector<std::uint8_t>& map) {
  return std::any_of(map.begin(), map.end(), [](std::uint8_t b) { return b != 0; });
}

std::optional<std::vector<std::uint8_t>> PointerMapping::read() {
  XcbPtr<xcb_get_pointer_mapping_reply_t> reply(
      xcb_get_pointer_mapping_reply(connection_, xcb_get_pointer_mapping(connection_), nullptr));
  if (!reply) return std::nullopt;
  const std::uint8_t* map = xcb_get_pointer_mapping_map(reply.get());
  return std::vector<std::uint8_t>(map, map + xcb_get_pointer_mapping_map_length(reply.get()));
}

std::uint8_t PointerMapping::set(const std::vector<std::uint8_t>& map) {
  XcbPtr<xcb_set_pointer_mapping_reply_t> reply(xcb_set_pointer_mapping_reply(
      connection_,
      xcb_set_pointer_mapping(connection_, static_cast<std::uint8_t>(map.size()), map.data()),
      nullptr));
  // No reply counts as a failure, not as busy, so the retrying restore stops at once.
  return reply ? reply->status : static_cast<std::uint8_t>(XCB_MAPPING_STATUS_FAILURE);
}

void PointerMapping::start() {
  // Read first, because the mending prefers this mapping.
  before_ = read();
  mend_if_dead();
}

void PointerMapping::changed() {
  if (before_) mend_if_dead();
}

void PointerMapping::mend_if_dead() {
  const std::optional<std::vector<std::uint8_t>> now = read();
  // This also ends the round when the notice came from the lock's own replacement, which maps at
  // least one button.
  if (!now || now->empty() || any_button_mapped(*now)) return;
  // The server rejects a map whose length differs from its button count, hence the size check: a
  // saved {1, 2, 3} is not used for five buttons, which get {1, 2, 3, 4, 5}.
  const std::vector<std::uint8_t> usable =
      before_ && before_->size() == now->size() && any_button_mapped(*before_)
          ? *before_
          : one_to_one(now->size());
  // A mapping that maps nothing holds no button down, so the server takes it at once.
  if (set(usable) == XCB_MAPPING_STATUS_SUCCESS) {
    if (!mended_) log_line("pointer buttons all mapped to none while locked; mapped again");
    mended_ = true;
  }
}

void PointerMapping::restore() {
  if (!mended_ || !before_ || xcb_connection_has_error(connection_)) return;
  const auto deadline = std::chrono::steady_clock::now() + kBusyPatience;
  // Only busy is retried; success or a failure ends the loop, after at most about 150 tries in 3
  // s.
  while (set(*before_) == XCB_MAPPING_STATUS_BUSY && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kBusyRetryEvery);
  }
  mended_ = false;
}

}  // namespace brixel::lock
