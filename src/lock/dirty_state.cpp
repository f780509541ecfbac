#include "lock/dirty_state.h"

namespace brixel::lock::dirty_state {

// Filled in with the crash-recovery file.
std::optional<std::string> path() { return std::nullopt; }
void write_from_memory() {}
std::optional<State> read() { return std::nullopt; }
void clear() {}
bool pid_alive(std::uint32_t /*pid*/) { return false; }
void self_heal_if_dirty() {}

}  // namespace brixel::lock::dirty_state
