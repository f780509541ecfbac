/*
 * Turns a refusal reason into its log line, its wire name or its text key. One constant table
 * holds the three texts side by side, and the public functions differ only in the column they
 * return from the row that entry() finds. Nothing here changes at run time, so calls need no lock
 * and no order.
 */
#include "lock/session/refusal.h"

#include <algorithm>
#include <iterator>

namespace brixel::lock {
namespace {

// One row of the table. The texts are string literals, so the pointers and views handed out stay
// valid for the whole run.
struct RefusalText {
  Refusal reason;
  std::string_view name;
  const char* line;
  std::string_view text_key;
};

// Every reason, once; the page's own table (ui/main.js) holds the same names.
constexpr RefusalText kRefusals[] = {
    {Refusal::devices_held, "devices_held",
     "lock refused: another program holds the keyboard or the pointer", "refused_devices_held"},
    {Refusal::other_instance, "other_instance", "lock refused: another Brixel is locking",
     "refused_other_instance"},
    {Refusal::record_unwritable, "record_unwritable",
     "lock refused: the recovery file cannot be written", "refused_record_unwritable"},
    {Refusal::compositor_refused, "compositor_refused",
     "lock refused: the compositor refused to inhibit its shortcuts", "refused_compositor_refused"},
    {Refusal::compositor_silent, "compositor_silent", "lock refused: the compositor did not answer",
     "refused_compositor_silent"},
    {Refusal::settings_unreadable, "settings_unreadable",
     "lock refused: the desktop settings cannot be read", "refused_settings_unreadable"},
    {Refusal::record_unreadable, "record_unreadable",
     "lock refused: an unreadable recovery file is still to be dealt with",
     "refused_record_unreadable"},
    {Refusal::thread_unavailable, "thread_unavailable",
     "lock refused: a thread it needs could not be started", "refused_thread_unavailable"},
    {Refusal::settings_returning, "settings_returning",
     "lock refused: the settings of an earlier lock are still being given back",
     "refused_settings_returning"},
};

// A reason outside the table (a value cast from elsewhere) reads as the first.
const RefusalText& entry(Refusal reason) {
  // The search goes by reason, not by position, so rows may stand in another order than the enum;
  // only the first row's place matters, as the fallback.
  const auto* found = std::find_if(std::begin(kRefusals), std::end(kRefusals),
                                   [reason](const RefusalText& r) { return r.reason == reason; });
  // A reason added to the enum without a row would also end here and be told as devices_held.
  return found == std::end(kRefusals) ? kRefusals[0] : *found;
}

}  // namespace

const char* refusal_line(Refusal reason) {
  return entry(reason).line;
}

std::string_view refusal_name(Refusal reason) {
  return entry(reason).name;
}

// The key is the wire name with "refused_" in front: compositor_silent gives
// "refused_compositor_silent". The table spells out both, so a renamed reason needs both columns
// changed.
std::string_view refusal_text_key(Refusal reason) {
  return entry(reason).text_key;
}

}  // namespace brixel::lock
