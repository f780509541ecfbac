#pragma once
// Text that arrives as bytes (a request path, a program's output) made valid UTF-8.
// Pure functions: callable from any thread.
#include <string>
#include <string_view>

namespace brixel::text {

// Each ill-formed stretch becomes one U+FFFD (Unicode's "maximal subpart" practice,
// as browsers decode); valid text passes unchanged, NUL bytes included.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace brixel::text
