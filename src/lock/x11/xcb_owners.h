#pragma once
// Owners for what XCB hands out: replies, errors and events (malloc'd, freed with
// free), and connections. Each owner belongs to the thread that uses its connection.
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace brixel::lock {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// A reply, an error or an event.
template <typename T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, Disconnect>;

// Waits until the server has read and acted on every request sent before: a flush
// only hands them to the socket, and a server that sees the connection go may drop
// what it has not read yet.
inline void round_trip(xcb_connection_t* c) {
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace brixel::lock
