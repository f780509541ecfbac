/*
 * Finds out what runs the current session, by two separate routes. On X11 the window manager's
 * name is read from properties reached through the root window; on Wayland the compositor's socket
 * is connected to and the kernel is asked which process is behind it. Both routes answer nullopt
 * at the first step that fails, and pass a name on only once it is valid UTF-8 and its control
 * characters are replaced.
 */
#include "lock/session/desktop_probe.h"

#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/read_file.h"
#include "lock/x11/xcb_owners.h"

namespace brixel::lock::desktop {
namespace {

// Another program's words go into a log line: no control character (a line break
// could forge a line of ours).
std::string printable(std::string text) {
  for (char& c : text) {
    // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character would be
    // negative there and all turn into question marks.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
  // The 1 asks for an existing atom only. A name no client has ever interned gives none, the same
  // answer as a failed request.
  XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

XcbPtr<xcb_get_property_reply_t> property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name,
                                          xcb_atom_t type) {
  // The length counts units of four bytes, so at most 1024 bytes come back and a longer value is
  // cut.
  return XcbPtr<xcb_get_property_reply_t>(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, type, 0, 256), nullptr));
}

std::optional<xcb_window_t> check_window(xcb_connection_t* c, xcb_window_t on, xcb_atom_t check) {
  const XcbPtr<xcb_get_property_reply_t> reply = property(c, on, check, XCB_ATOM_WINDOW);
  // An absent property still gets a reply, with format 0 and no value, so a non-null reply alone
  // proves nothing.
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) {
    return std::nullopt;
  }
  xcb_window_t window = XCB_WINDOW_NONE;
  std::memcpy(&window, xcb_get_property_value(reply.get()), sizeof window);
  return window;
}

}  // namespace

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type != nullptr && std::strcmp(type, "wayland") == 0) return true;
  const char* display = std::getenv("WAYLAND_DISPLAY");
  // Validity is the whole test: an empty WAYLAND_DISPLAY counts as Wayland here, though
  // wayland_compositor finds no socket in it. lock/session.cpp makes the same test for its notice,
  // so a change belongs in both.
  return display != nullptr && g_utf8_validate(display, -1, nullptr);
}

std::optional<std::string> x11_window_manager() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return std::nullopt;
  XcbConnection c(xcb_connect(display, nullptr));
  // xcb_connect returns an object even when it fails, so the error check is what tells a usable
  // connection.
  if (!c || xcb_connection_has_error(c.get())) return std::nullopt;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
  if (screen == nullptr) return std::nullopt;
  const xcb_atom_t check = atom(c.get(), "_NET_SUPPORTING_WM_CHECK");
  const xcb_atom_t wm_name = atom(c.get(), "_NET_WM_NAME");
  const xcb_atom_t utf8 = atom(c.get(), "UTF8_STRING");
  // A missing UTF8_STRING is let through: as a property type, atom 0 means any type.
  if (check == XCB_ATOM_NONE || wm_name == XCB_ATOM_NONE) return std::nullopt;
  const std::optional<xcb_window_t> window = check_window(c.get(), screen->root, check);
  // A stale property names a window that is gone or no longer points at itself.
  if (!window || check_window(c.get(), *window, check) != window) return std::nullopt;
  const XcbPtr<xcb_get_property_reply_t> name = property(c.get(), *window, wm_name, utf8);
  if (!name || xcb_get_property_value_length(name.get()) <= 0) return std::nullopt;
  // The property's bytes have no terminating null, so the length must come from the reply.
  std::string text(static_cast<const char*>(xcb_get_property_value(name.get())),
                   static_cast<std::size_t>(xcb_get_property_value_length(name.get())));
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  return printable(std::move(text));
}

std::optional<std::string> wayland_compositor() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (name == nullptr || *name == '\0') return std::nullopt;
  std::string path = name;
  // A relative name is looked up in the runtime folder: "wayland-0" with "/run/user/1000" gives
  // "/run/user/1000/wayland-0".
  if (path.front() != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return std::nullopt;
    path = std::string(runtime) + "/" + path;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, because the copy below also takes the
  // terminating null.
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // Connecting is enough to learn the peer; no Wayland message is sent.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::nullopt;
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  // The kernel reports the process that set the socket listening. A pid of 0 means one not visible
  // from this process's pid namespace, so there is no /proc entry to read.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) {
    return std::nullopt;
  }
  // Linux keeps at most 15 bytes of a process name here and ends it with a newline: "kwin_wayland"
  // fits whole, a longer name arrives cut.
  std::optional<std::string> comm = read_whole_file("/proc/" + std::to_string(peer.pid) + "/comm");
  if (!comm) return std::nullopt;
  while (!comm->empty() && (comm->back() == '\n' || comm->back() == '\0')) comm->pop_back();
  if (comm->empty() || !g_utf8_validate(comm->data(), static_cast<gssize>(comm->size()), nullptr)) {
    return std::nullopt;
  }
  return printable(std::move(*comm));
}

}  // namespace brixel::lock::desktop
