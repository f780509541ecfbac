/*
 * Reads through GLib and copies the result into a string.
 */
#include "common/read_file.h"

#include <glib.h>

#include "common/glib_ptr.h"

namespace brixel {

std::optional<std::string> read_whole_file(const std::string& path) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return std::nullopt;
  // Frees GLib's buffer even if building the string throws.
  const GCharPtr owned(contents);
  return std::string(contents, length);
}

}  // namespace brixel
