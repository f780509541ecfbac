#pragma once
// The screen the grab works on, the invisible cursor it shows and the pointer's
// place while locked. Grab thread only (its own connection).
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>

namespace brixel::lock {

struct Screen {
  xcb_window_t root;
  std::uint16_t width;
  std::uint16_t height;
};

// The screen whose number the connection named, or nothing.
std::optional<Screen> default_screen(xcb_connection_t* c, int number);

// A 1x1 cursor of which nothing is drawn; nothing when no resource id is left or a
// request could not be sent. The caller frees it.
std::optional<xcb_cursor_t> build_invisible_cursor(xcb_connection_t* c, xcb_window_t root);

// Puts the pointer in the middle of the screen, over the page.
void warp_to_centre(xcb_connection_t* c, const Screen& screen);

}  // namespace brixel::lock
