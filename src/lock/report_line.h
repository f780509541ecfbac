#pragma once
// The program's one-line reports on standard error. Any thread.
#include <cstdio>
#include <string>
#include <string_view>

namespace brixel::lock {

// Writes "[Brixel] <text>\n" in one piece, bytes as given (no charset conversion,
// so saved values show exactly as gsettings printed them).
inline void report_line(std::string_view text) {
  std::string line = "[Brixel] ";
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace brixel::lock
