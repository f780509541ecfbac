#include "diag/diag.h"

#include <cstdlib>
#include <cstring>

namespace brixel::diag {

void init(shell::AppHandle /*app*/) {
  // Filled in with the key-report channel and its forwarding thread.
}

void report_key(std::uint32_t /*vk*/, bool /*down*/) {}

void emit_auto_unlock() {}

bool is_diag_mode() {
  const char* value = std::getenv("BRIXEL_DIAG");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace brixel::diag
