#pragma once
// The code that, typed whole, ends a lock.
#include <string>

namespace brixel::lock {

// A fresh exit code: 8 letters drawn uniformly from the 20 that are hard to misread
// (a c d e f g h j k m n p r s t u v w x y), from GLib's generator seeded by the
// system's random source. Any thread.
[[nodiscard]] std::string make_exit_code();

}  // namespace brixel::lock
