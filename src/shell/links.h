#pragma once
// Opening addresses in the desktop's default handler. Main thread.
#include <string>

namespace brixel::shell {

// Starts "xdg-open" with the address as its one argument and does not wait for it.
// Failures are silent.
void open_url_internal(const std::string& address);

}  // namespace brixel::shell
