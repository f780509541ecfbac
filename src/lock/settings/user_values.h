#pragma once
// Which settings keys hold a value of the user's own, asked of the settings store
// through GIO. A query only: every write still goes through `gsettings`. No answer
// comes from a cache of this process: on the keyfile store each call makes a back end
// of its own, which reads the file now; on dconf it uses the default back end, whose
// reads go to the database each time. Any one thread at a time.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lock/record/saved_values.h"

namespace brixel::lock::user_values {

// For one key: nullopt when the store cannot be asked (schema or key not installed);
// else the user's own value as `gsettings get` would print it, or an empty optional
// when the key has none (it shows its default).
using Answer = std::optional<std::optional<std::string>>;

// One answer per key, in order.
std::vector<Answer> ask(const std::vector<SettingKey>& keys);

// Tests that play the settings tool with a stand-in replace the store here; an empty
// function gives back the real one.
void replace_store_for_tests(std::function<Answer(const SettingKey&)> store);

}  // namespace brixel::lock::user_values
