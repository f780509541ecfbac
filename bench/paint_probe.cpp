// Starts a program and watches the screen from outside until the page's content first
// shows: a block of the given colour (default #20639b, the page's buttons), at least
// W x H pixels (default 200x40), across the screen's middle column. A background
// colour alone proves nothing, as a web view may paint one before any page has
// loaded. Nothing in the program under test is changed or instrumented.
//
//   bench-paint-probe [--colour RRGGBB]... [--block WxH] [--timeout-ms N] -- PROGRAM ARGS...
//
// Prints one JSON line {"pid":P,"first_paint_ms":T} (T is -1 on time-out), then stays
// the program's parent until it ends, so the caller can measure it and stop it.
// Exit status: 0 once the program has ended, 2 on a usage or X error.
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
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
  int block_width = 200;
  int block_height = 40;
  long timeout_ms = 30000;
  char** argv = nullptr;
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
    } else if (arg == "--block") {
      if (std::sscanf(argv[++i], "%dx%d", &options->block_width, &options->block_height) != 2 ||
          options->block_width < 2 || options->block_height < 1) {
        return false;
      }
    } else if (arg == "--timeout-ms") {
      options->timeout_ms = std::atol(argv[++i]);
    } else {
      return false;
    }
  }
  if (options->colours.empty()) options->colours.push_back({0x20, 0x63, 0x9b});
  return options->argv != nullptr;
}

bool near(const Rgb& a, int r, int g, int b) {
  return std::abs(a.r - r) <= 3 && std::abs(a.g - g) <= 3 && std::abs(a.b - b) <= 3;
}

// Whether a pixel of a Z-pixmap image (depth 24 in 32-bit units, as Xvfb provides:
// B, G, R, X) has one of the colours.
bool matches(const uint8_t* pixel, const std::vector<Rgb>& colours) {
  for (const Rgb& colour : colours) {
    if (near(colour, pixel[2], pixel[1], pixel[0])) return true;
  }
  return false;
}

// The rows [first, last] of one column of the root window (which shows the windows
// above it) where the longest unbroken run of the colours lies; last < first if none.
struct Run {
  int first = 0, last = -1;
  int length() const { return last - first + 1; }
};

Run longest_run(xcb_connection_t* c, const xcb_screen_t* screen, int16_t x,
                const std::vector<Rgb>& colours, bool* failed) {
  auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, x, 0, 1,
                              screen->height_in_pixels, ~0u);
  xcb_generic_error_t* error = nullptr;
  std::unique_ptr<xcb_get_image_reply_t, decltype(&free)> reply(
      xcb_get_image_reply(c, cookie, &error), &free);
  free(error);
  Run best;
  if (!reply) {
    *failed = true;
    return best;
  }
  const uint8_t* data = xcb_get_image_data(reply.get());
  const int rows = xcb_get_image_data_length(reply.get()) / 4;
  Run current;
  for (int y = 0; y < rows; ++y) {
    if (!matches(data + 4 * y, colours)) continue;
    if (current.last == y - 1 && current.length() > 0) {
      current.last = y;
    } else {
      current = {y, y};
    }
    if (current.length() > best.length()) best = current;
  }
  return best;
}

// The page's content is on screen once a block of its colour, at least as wide and as
// high as asked, crosses the screen's middle column: two columns that far apart, left
// and right of the middle (so a centred label inside the block does not break them),
// both hold a run that tall, and the runs overlap. A centred window puts its centred
// column's buttons there.
bool block_shown(xcb_connection_t* c, const xcb_screen_t* screen, const Options& options,
                 bool* failed) {
  const int middle = screen->width_in_pixels / 2;
  const int half = options.block_width / 2;
  const Run left =
      longest_run(c, screen, static_cast<int16_t>(middle - half), options.colours, failed);
  if (left.length() < options.block_height) return false;
  const Run right =
      longest_run(c, screen, static_cast<int16_t>(middle + half - 1), options.colours, failed);
  if (right.length() < options.block_height) return false;
  return std::min(left.last, right.last) - std::max(left.first, right.first) + 1 >=
         options.block_height;
}

void sleep_ms(double ms) {
  const auto ns = static_cast<long long>(ms * 1e6);
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  nanosleep(&ts, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, &options)) {
    std::fprintf(
        stderr,
        "usage: bench-paint-probe [--colour RRGGBB]... [--block WxH] [--timeout-ms N] -- CMD\n");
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
  while (block_shown(connection.get(), screen, options, &failed) && now_ms() < clear_deadline) {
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
    if (block_shown(connection.get(), screen, options, &failed)) {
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
