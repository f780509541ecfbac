// The floor of an idle grab loop: a thread that polls its own X connection without
// waiting and sleeps 20 ms when nothing is pending, as the program's grab thread
// does while locked, with nothing else in the process.
//
//   bench-poll-loop SECONDS
//
// Prints one JSON line: {"cpu_percent":P,"wakeups":N,"window_s":S} (CPU time of the
// whole process over the window, in percent of one core).
#include <sys/resource.h>
#include <time.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const double window = argc > 1 ? std::atof(argv[1]) : 10.0;
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(xcb_connect(nullptr, nullptr),
                                                                 &xcb_disconnect);
  if (xcb_connection_has_error(c.get())) {
    std::fprintf(stderr, "bench-poll-loop: cannot connect to the X server\n");
    return 2;
  }
  long wakeups = 0;
  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(window);
  while (std::chrono::steady_clock::now() < end) {
    std::unique_ptr<xcb_generic_event_t, decltype(&free)> event(xcb_poll_for_event(c.get()), &free);
    if (!event) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++wakeups;
    }
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"cpu_percent\":%.4f,\"wakeups\":%ld,\"window_s\":%.3f}\n",
              100 * (cpu_seconds() - cpu_start) / elapsed, wakeups, elapsed);
  return 0;
}
