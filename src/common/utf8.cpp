#include "common/utf8.h"

#include <glib.h>

namespace brixel::text {
namespace {

// Length of the longest prefix of `bytes` that starts a well-formed sequence
// (at least 1): that whole stretch becomes one replacement character, the
// usual practice for decoders (Unicode's "maximal subpart").
std::size_t ill_formed_length(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t needed = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t length = 1;
  while (length < needed && length < bytes.size()) {
    const auto next = static_cast<unsigned char>(bytes[length]);
    if (length == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) break;
    ++length;
  }
  return length;
}

}  // namespace

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const char* end = nullptr;
    g_utf8_validate_len(bytes.data(), bytes.size(), &end);
    const auto valid = static_cast<std::size_t>(end - bytes.data());
    text.append(bytes.substr(0, valid));
    bytes.remove_prefix(valid);
    if (bytes.empty()) break;
    if (bytes.front() == '\0') {  // valid UTF-8, though GLib's check stops at it
      text.push_back('\0');
      bytes.remove_prefix(1);
      continue;
    }
    text.append("\xEF\xBF\xBD");
    bytes.remove_prefix(ill_formed_length(bytes));
  }
  return text;
}

}  // namespace brixel::text
