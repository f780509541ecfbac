/*
 * Assembles each report in memory before writing it out.
 */
#include "common/log_line.h"

#include <cstdio>
#include <string>

namespace brixel {

void log_line(std::string_view text) {
  std::string line;
  // Ten covers the nine-character prefix plus the newline.
  line.reserve(text.size() + 10);
  line.append("[Brixel] ").append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace brixel
