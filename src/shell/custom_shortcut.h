#pragma once
// The GNOME keyboard shortcut that runs `brixel --lock`: one custom keybinding of
// GNOME's media keys, named "Lock with Brixel", added only when the person asks and
// removed from the same place. A lock never touches it: it is none of the keys a lock
// suspends, so neither the unlock nor a heal writes it. Main thread.
#include <optional>
#include <string>

namespace brixel::shell::shortcut {

inline constexpr const char* kName = "Lock with Brixel";

struct State {
  std::optional<std::string> binding;  // the key of Brixel's shortcut, when there is one
  std::string suggested;               // a key no GNOME shortcut uses
};
[[nodiscard]] State read();

enum class Refusal { taken, invalid, unwritable };
[[nodiscard]] const char* refusal_name(Refusal reason);

// Sets Brixel's shortcut to `binding` (GTK's accelerator form, "<Super>F12"), adding
// it to GNOME's list if it is not there yet. Refused when the text is no key, when
// another GNOME shortcut already has the key, or when the store will not take it.
[[nodiscard]] std::optional<Refusal> set(const std::string& binding);

// Takes Brixel's shortcut out of GNOME's list and forgets its values; others stay.
void remove();

}  // namespace brixel::shell::shortcut
