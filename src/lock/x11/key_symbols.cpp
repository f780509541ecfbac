/*
 * Answers keysym lookups from a cached copy of the core keyboard mapping, fetched at the first
 * lookup and again after an invalidation.
 */
#include "lock/x11/key_symbols.h"

#include "lock/x11/xcb_owners.h"

namespace brixel::lock {

void KeySymbols::read() {
  // Set even when the reply fails: lookups then give 0 until the next invalidation instead of
  // asking again at each key.
  read_ = true;
  keysyms_.clear();
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  first_code_ = setup->min_keycode;
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  XcbPtr<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
      connection_, xcb_get_keyboard_mapping(connection_, first_code_, count), nullptr));
  if (!reply) return;
  per_code_ = reply->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
}

std::uint32_t KeySymbols::lookup(std::uint32_t code, std::uint8_t group) {
  if (!read_) read();
  if (code < first_code_ || per_code_ == 0) return 0;
  // Code 38 with first code 8, 7 keysyms per code and group 1: 30 * 7 + 2 = 212, falling back to
  // 210.
  const std::size_t base = (code - first_code_) * per_code_;
  // The core mapping holds two columns per group: plain, then shifted.
  const std::size_t column = std::size_t{group} * 2;
  if (column < per_code_ && base + column < keysyms_.size() && keysyms_[base + column] != 0)
    return keysyms_[base + column];
  return base < keysyms_.size() ? keysyms_[base] : 0;
}

}  // namespace brixel::lock
