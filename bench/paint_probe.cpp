// Starts a program and watches the screen from outside until the page's background
// colour first shows, which is the moment the page is painted for the user. Nothing
// in the program under test is changed or instrumented.
//
//   bench-paint-probe [--colour RRGGBB]... [--timeout-ms N] -- PROGRAM ARGS...
//
// Prints one JSON line {"pid":P,"first_paint_ms":T} (T is -1 on time-out), then stays
// the program's parent until it ends, so the caller can measure it and stop it.
// Exit status: 0 once the program has ended, 2 on a usage or X error.
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Rgb {
  int r, g, b;
};

struct Options {
  std::vector<Rgb> colours;
  long timeout_ms = 30000;
  char** argv = nullptr;
};

struct Strip {
  int16_t x, y;
  uint16_t width, height;
};

using Connection = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

bool parse_colour(const char* text, Rgb* out) {
  unsigned value = 0;
  if (std::strlen(text) != 6 || std::sscanf(text, "%6x", &value) != 1) return false;
  *out = {static_cast<int>(value >> 16 & 0xff), static_cast<int>(value >> 8 & 0xff),
          static_cast<int>(value & 0xff)};
  return true;
}

bool parse_options(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      if (i + 1 >= argc) return false;
      options->argv = argv + i + 1;
      break;
    }
    if (i + 1 >= argc) return false;
    if (arg == "--colour") {
      Rgb colour{};
      if (!parse_colour(argv[++i], &colour)) return false;
      options->colours.push_back(colour);
    } else if (arg == "--timeout-ms") {
      options->timeout_ms = std::atol(argv[++i]);
    } else {
      return false;
    }
  }
  if (options->colours.empty()) options->colours.push_back({0x17, 0x3f, 0x5f});
  return options->argv != nullptr;
}

bool near(const Rgb& a, int r, int g, int b) {
  return std::abs(a.r - r) <= 3 && std::abs(a.g - g) <= 3 && std::abs(a.b - b) <= 3;
}

// Pixels of the page colours in one strip of the root window (which shows the
// windows above it). Depth 24 on a 32-bit pixmap format, as Xvfb provides: B, G, R, X.
int matching_pixels(xcb_connection_t* c, xcb_window_t root, const Strip& strip,
                    const std::vector<Rgb>& colours, bool* failed) {
  auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, strip.x, strip.y, strip.width,
                              strip.height, ~0u);
  xcb_generic_error_t* error = nullptr;
  std::unique_ptr<xcb_get_image_reply_t, decltype(&free)> reply(
      xcb_get_image_reply(c, cookie, &error), &free);
  free(error);
  if (!reply) {
    *failed = true;
    return 0;
  }
  const uint8_t* data = xcb_get_image_data(reply.get());
  const int length = xcb_get_image_data_length(reply.get());
  int count = 0;
  for (int i = 0; i + 3 < length; i += 4) {
    for (const Rgb& colour : colours) {
      if (near(colour, data[i + 2], data[i + 1], data[i])) {
        ++count;
        break;
      }
    }
  }
  return count;
}

// A row and a column through the screen's centre cross any centred window, and at
// least the page's margins show its background.
int page_pixels(xcb_connection_t* c, const xcb_screen_t* screen, const std::vector<Rgb>& colours,
                bool* failed) {
  const Strip row{0, static_cast<int16_t>(screen->height_in_pixels / 2), screen->width_in_pixels,
                  1};
  const Strip column{static_cast<int16_t>(screen->width_in_pixels / 2), 0, 1,
                     screen->height_in_pixels};
  return matching_pixels(c, screen->root, row, colours, failed) +
         matching_pixels(c, screen->root, column, colours, failed);
}

void sleep_ms(double ms) {
  const auto ns = static_cast<long long>(ms * 1e6);
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  nanosleep(&ts, nullptr);
}

constexpr int kEnoughPixels = 16;

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, &options)) {
    std::fprintf(stderr, "usage: bench-paint-probe [--colour RRGGBB]... [--timeout-ms N] -- CMD\n");
    return 2;
  }
  Connection connection(xcb_connect(nullptr, nullptr), &xcb_disconnect);
  if (xcb_connection_has_error(connection.get())) {
    std::fprintf(stderr, "bench-paint-probe: cannot connect to the X server\n");
    return 2;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data;
  if (screen->root_depth != 24) {
    std::fprintf(stderr, "bench-paint-probe: needs a 24-bit screen\n");
    return 2;
  }

  // A window of an earlier run must be gone, or its pixels would count.
  bool failed = false;
  const double clear_deadline = now_ms() + 5000;
  while (page_pixels(connection.get(), screen, options.colours, &failed) >= kEnoughPixels &&
         now_ms() < clear_deadline) {
    sleep_ms(10);
  }

  pid_t pid = 0;
  const double start = now_ms();
  if (posix_spawnp(&pid, options.argv[0], nullptr, nullptr, options.argv, environ) != 0) {
    std::fprintf(stderr, "bench-paint-probe: cannot start %s\n", options.argv[0]);
    return 2;
  }
  double first_paint = -1;
  while (!failed && now_ms() - start < options.timeout_ms) {
    if (page_pixels(connection.get(), screen, options.colours, &failed) >= kEnoughPixels) {
      first_paint = now_ms() - start;
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = 0;
      break;
    }
    sleep_ms(1);
  }
  std::printf("{\"pid\":%d,\"first_paint_ms\":%.1f}\n", static_cast<int>(pid), first_paint);
  std::fflush(stdout);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return failed ? 2 : 0;
}
