#pragma once
// One report line on standard error: "[Brixel] " + text + newline. Any thread.
#include <string_view>

namespace brixel::lock {

void log_line(std::string_view text);

}  // namespace brixel::lock
