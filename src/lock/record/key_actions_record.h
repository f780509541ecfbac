#pragma once
// The key actions a lock took out of the keymaps, as the recovery record holds them:
// a list of {"device", "key", "slot", "of", "action"}, the action as sixteen hex
// digits. Any thread; pure.
#include <nlohmann/json.hpp>
#include <vector>

#include "lock/record/saved_values.h"

namespace brixel::lock {

nlohmann::ordered_json key_actions_to_json(const std::vector<TakenAction>& taken);

// False, with `out` as it was, when `value` is not such a list.
bool key_actions_from_json(const nlohmann::json& value, std::vector<TakenAction>& out);

}  // namespace brixel::lock
