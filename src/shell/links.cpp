#include "shell/links.h"

#include <glib.h>

#include "shell/gobject.h"

namespace brixel::shell {
namespace {

constexpr const char* kOpener = "xdg-open";

// The opener runs on its own; all we owe it is collecting its exit status, so it
// does not linger as a zombie. The status itself is of no interest.
void reap_opener(GPid pid, gint /*status*/, gpointer /*unused*/) {
  g_spawn_close_pid(pid);
}

}  // namespace

void open_url_internal(const std::string& address) {
  if (address.find('\0') != std::string::npos) return;

  // g_spawn_async does not write to argv, but its signature is not const-correct.
  char* argv[] = {const_cast<char*>(kOpener), const_cast<char*>(address.c_str()), nullptr};
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_CHILD_INHERITS_STDIN);
  GPid pid = 0;
  GError* raw_error = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, &pid, &raw_error)) {
    GErrorPtr dropped(raw_error);  // a missing or unusable opener is not worth a word
    return;
  }
  g_child_watch_add(pid, reap_opener, nullptr);
}

}  // namespace brixel::shell
