// percent_decode_lossy on arbitrary text: always valid UTF-8 out, never longer
// than three bytes per input byte, and text without '%' that is already valid
// UTF-8 comes back unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include "assets/resolver.h"
#include "fuzz_check.h"

using brixel::fuzz::check;
using brixel::fuzz::is_valid_utf8;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string decoded = brixel::assets::percent_decode_lossy(text);
  check(is_valid_utf8(decoded), "decoded text is not valid UTF-8");
  // Each input byte yields at most one U+FFFD (3 bytes); "%xx" shrinks.
  check(decoded.size() <= 3 * text.size(), "decoded text grew beyond 3 bytes per byte");
  if (text.find('%') == std::string_view::npos && is_valid_utf8(text)) {
    check(decoded == text, "valid text without escapes changed");
  }
  // Decoding is lossy only once: the result, with its '%' signs escaped, decodes
  // back to itself.
  std::string escaped;
  for (char c : decoded) escaped += c == '%' ? std::string("%25") : std::string(1, c);
  check(brixel::assets::percent_decode_lossy(escaped) == decoded, "decoding is not stable");
  return 0;
}
