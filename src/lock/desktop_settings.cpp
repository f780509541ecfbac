#include "lock/desktop_settings.h"

namespace brixel::lock::settings {

void suspend() {
  // Filled in with the desktop settings steps.
}

void restore() {}

}  // namespace brixel::lock::settings
