#pragma once
// The program's one-line reports on standard error. Any thread.
#include <string_view>

namespace brixel {

// Writes "[Brixel] <text>\n" in one write, so lines from different threads never
// interleave. Bytes go out as given (no charset conversion), so saved values show
// exactly as gsettings printed them.
void log_line(std::string_view text);

}  // namespace brixel
