/*
 * Finds the screen that a connection's number refers to and hands back its root window and size.
 * The other two functions build on that: the cursor's pixmap is created against the root, and the
 * pointer is sent to the middle of the size.
 */
#include "lock/x11/grab_cursor.h"

namespace brixel::lock {

std::optional<Screen> default_screen(xcb_connection_t* c, int number) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
    if (i == number)
      return Screen{it.data->root, it.data->width_in_pixels, it.data->height_in_pixels};
  }
  return std::nullopt;
}

// The mask is all zero, so nothing of the cursor is drawn. A new pixmap's contents
// are undefined, so it is cleared before it becomes the mask.
std::optional<xcb_cursor_t> build_invisible_cursor(xcb_connection_t* c, xcb_window_t root) {
  const xcb_cursor_t cursor = xcb_generate_id(c);
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  constexpr auto kNoId = static_cast<std::uint32_t>(-1);
  // xcb_generate_id returns -1 when it fails. No request has been sent yet, so returning here
  // leaves nothing behind on the server.
  if (cursor == kNoId || pixmap == kNoId || gc == kNoId) return std::nullopt;
  xcb_create_pixmap(c, 1, pixmap, root, 1, 1);
  const std::uint32_t zero = 0;
  xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &zero);
  const xcb_rectangle_t pixel{0, 0, 1, 1};
  xcb_poly_fill_rectangle(c, pixmap, gc, 1, &pixel);
  xcb_free_gc(c, gc);
  xcb_create_cursor(c, cursor, pixmap, pixmap, 0, 0, 0, 0, 0, 0, 0, 0);
  // The cursor does not need its source pixmap once created, so only the cursor id is left to
  // free.
  xcb_free_pixmap(c, pixmap);
  if (xcb_connection_has_error(c)) return std::nullopt;
  return cursor;
}

void warp_to_centre(xcb_connection_t* c, const Screen& screen) {
  // With no source window the move is unconditional, and coordinates count from the root's corner:
  // 1920x1080 gives 960, 540.
  xcb_warp_pointer(c, XCB_NONE, screen.root, 0, 0, 0, 0,
                   static_cast<std::int16_t>(screen.width / 2),
                   static_cast<std::int16_t>(screen.height / 2));
  xcb_flush(c);
}

}  // namespace brixel::lock
