#include "common/startup_trace.h"

#ifdef BRIXEL_STARTUP_TRACE
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace brixel::trace {

void mark_at(const char* name, double epoch_us) {
  char line[256];
  const int length = std::snprintf(line, sizeof line, "[trace] %s %.0f\n", name, epoch_us);
  if (length > 0) {
    const size_t size = std::min(static_cast<size_t>(length), sizeof line - 1);
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, size);
  }
}

// The wall clock, as the page's performance.timeOrigin is on it too.
void mark(const char* name) {
  mark_at(name, static_cast<double>(g_get_real_time()));
}

}  // namespace brixel::trace
#endif
