// Release latency: presses pointer button 1 (XTest) while another client holds the
// master devices, then retries XIGrabDevice in a tight loop until every master device
// can be grabbed, i.e. until that client has let go of the input.
//
//   bench-grab-probe [--hold-ms 2000] [--timeout-ms 6000]
//
// Prints one JSON line:
//   {"held_before":B,"press_window_ms":W,"free_after_press_ms":F,"release_latency_ms":L}
// held_before is false when the devices were not grabbed by anyone to begin with (the
// figure then means nothing); F and L are -1 when the devices never came free.
// The press happens between sending it and the reply to a later round trip; W is the
// width of that window. The button is released and our grabs dropped before exit.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

std::vector<int> master_devices(Display* display) {
  std::vector<int> ids;
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(display, XIAllMasterDevices, &count);
  for (int i = 0; i < count; ++i) {
    if (info[i].use == XIMasterPointer || info[i].use == XIMasterKeyboard) {
      ids.push_back(info[i].deviceid);
    }
  }
  XIFreeDeviceInfo(info);
  return ids;
}

bool try_grab(Display* display, int device) {
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_ButtonPress);
  XIEventMask mask{device, sizeof bits, bits};
  const Status status = XIGrabDevice(display, device, DefaultRootWindow(display), CurrentTime, None,
                                     XIGrabModeAsync, XIGrabModeAsync, False, &mask);
  return status == Success;
}

// Grabs every device not yet ours; true once all are.
bool grab_all(Display* display, const std::vector<int>& devices, std::vector<bool>& ours) {
  bool all = true;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (!ours[i]) ours[i] = try_grab(display, devices[i]);
    all = all && ours[i];
  }
  return all;
}

void ungrab_all(Display* display, const std::vector<int>& devices, std::vector<bool>& ours) {
  for (size_t i = 0; i < devices.size(); ++i) {
    if (ours[i]) XIUngrabDevice(display, devices[i], CurrentTime);
    ours[i] = false;
  }
  XSync(display, False);
}

void sleep_us(long us) {
  timespec ts{0, us * 1000};
  nanosleep(&ts, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  double hold_ms = 2000, timeout_ms = 6000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--hold-ms") == 0) hold_ms = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--timeout-ms") == 0) timeout_ms = std::atof(argv[i + 1]);
  }
  DisplayPtr display(XOpenDisplay(nullptr));
  int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
  if (!display || !XQueryExtension(display.get(), "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(display.get(), &major, &minor) != Success ||
      !XTestQueryExtension(display.get(), &event, &error, &major, &minor)) {
    std::fprintf(stderr, "bench-grab-probe: needs an X server with XInput 2 and XTest\n");
    return 2;
  }
  const std::vector<int> devices = master_devices(display.get());
  std::vector<bool> ours(devices.size(), false);
  const bool held_before = !grab_all(display.get(), devices, ours);
  ungrab_all(display.get(), devices, ours);

  const double sent = now_ms();
  XTestFakeButtonEvent(display.get(), 1, True, CurrentTime);
  XSync(display.get(), False);  // the server has handled the press once this returns
  const double replied = now_ms();

  double free_at = -1;
  while (now_ms() - sent < timeout_ms) {
    if (grab_all(display.get(), devices, ours)) {
      free_at = now_ms();
      break;
    }
    sleep_us(200);
  }
  ungrab_all(display.get(), devices, ours);
  XTestFakeButtonEvent(display.get(), 1, False, CurrentTime);
  XSync(display.get(), False);

  // The press is dated by the start of its window: that never flatters the figure.
  const double free_after = free_at < 0 ? -1 : free_at - sent;
  std::printf(
      "{\"held_before\":%s,\"press_window_ms\":%.3f,\"free_after_press_ms\":%.2f,"
      "\"release_latency_ms\":%.2f}\n",
      held_before ? "true" : "false", replied - sent, free_after,
      free_at < 0 ? -1.0 : free_after - hold_ms);
  return 0;
}
