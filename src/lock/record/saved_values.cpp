/*
 * Defines the one process-wide instance of each saved slot, all starting empty, so nothing counts
 * as saved until a store.
 */
#include "lock/record/saved_values.h"

namespace brixel::lock {

Guarded<std::optional<std::string>> SAVED_OVERLAY_KEY;
Guarded<std::vector<Shortcut>> SAVED_SHORTCUTS;
Guarded<std::optional<std::string>> SAVED_XKB_OPTIONS;
Guarded<std::optional<std::string>> SAVED_POWER_BUTTON_ACTION;
Guarded<std::optional<std::uint32_t>> INHIBIT_PID;
Guarded<std::vector<Shortcut>> SAVED_ACCESSIBILITY;
// A saved 0 is recorded as 0; only an unset optional becomes null.
Guarded<std::optional<std::uint32_t>> SAVED_XKB_CONTROLS;
Guarded<std::vector<SettingKey>> SAVED_DEFAULTS;
Guarded<std::vector<TakenAction>> SAVED_KEY_ACTIONS;
Guarded<std::vector<std::string>> KDE_HOLDS;

}  // namespace brixel::lock
