// Input for the KWin tests, as a seat would send it, through KWin's fake-input
// protocol. KWin offers that protocol only to a program that a desktop entry names
// (by its executable's path) with X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input.
//
// Reads commands from standard input, one a line, and answers each with "ok" once
// the compositor has handled it (a round trip), or "error ..." :
//   key CODE 0|1        an evdev key code released or pressed
//   button CODE 0|1     an evdev button code released or pressed
//   move DX DY          the pointer moved by (DX, DY)
//   at X Y              the pointer put at (X, Y) in the global space
// Prints "ready" once bound, "absent" (exit 3) when KWin does not offer it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

static struct org_kde_kwin_fake_input* fake;

static void global_added(void* data, struct wl_registry* registry, uint32_t name,
                         const char* interface, uint32_t version) {
  (void)data;
  if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4) {
    fake = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
  }
}

static void global_removed(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener registry_listener = {global_added, global_removed};

int main(void) {
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "no Wayland display\n");
    return 2;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  if (!fake) {
    printf("absent\n");
    return 3;
  }
  org_kde_kwin_fake_input_authenticate(fake, "Brixel tests", "input for the end-to-end tests");
  wl_display_roundtrip(display);
  printf("ready\n");
  fflush(stdout);
  char line[256];
  while (fgets(line, sizeof line, stdin)) {
    char what[16];
    double a = 0, b = 0;
    if (sscanf(line, "%15s %lf %lf", what, &a, &b) != 3) {
      printf("error %s", line);
      fflush(stdout);
      continue;
    }
    if (strcmp(what, "key") == 0) {
      org_kde_kwin_fake_input_keyboard_key(fake, (uint32_t)a, (uint32_t)b);
    } else if (strcmp(what, "button") == 0) {
      org_kde_kwin_fake_input_button(fake, (uint32_t)a, (uint32_t)b);
    } else if (strcmp(what, "move") == 0) {
      org_kde_kwin_fake_input_pointer_motion(fake, wl_fixed_from_double(a),
                                             wl_fixed_from_double(b));
    } else if (strcmp(what, "at") == 0) {
      org_kde_kwin_fake_input_pointer_motion_absolute(fake, wl_fixed_from_double(a),
                                                      wl_fixed_from_double(b));
    } else {
      printf("error %s", line);
      fflush(stdout);
      continue;
    }
    if (wl_display_roundtrip(display) < 0) {
      printf("error the compositor went away\n");
      return 1;
    }
    printf("ok\n");
    fflush(stdout);
  }
  wl_display_disconnect(display);
  return 0;
}
