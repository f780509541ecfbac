/*
 * Edits the key actions of live keymaps through XKB. Stripping reads a keyboard's whole action
 * table, blanks the actions that would break a lock, writes the table back and remembers what it
 * took; giving back reads the table anew and fills only the places that still match. Both work on
 * a flat action list addressed through per-key counts, so those counts stay unchanged between read
 * and write. The list of taken actions links the two, and a listener hears when it changes.
 */
#include "lock/x11/keymap_guard.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "lock/x11/xcb_owners.h"

namespace brixel::lock {
namespace {

// XkbSA_XFree86Private: its seven data bytes name what the server does.
constexpr std::uint8_t kXFree86Private = 0x86;
constexpr const char* kGrabActions[] = {"Ungrab", "ClsGrb", "PrGrbs", "PrWins"};

// The key actions of one keyboard, as GetMap returns them: per key its number of
// actions, then all actions in key order.
struct KeyActions {
  std::uint8_t min_key;
  std::uint8_t max_key;
  std::uint8_t first_key;
  // One entry per key, starting at first_key; their sum equals the size of actions, which the
  // reading enforces.
  std::vector<std::uint8_t> counts;
  std::vector<xcb_xkb_action_t> actions;
};

std::optional<KeyActions> read_key_actions(xcb_connection_t* c, xcb_input_device_id_t keyboard) {
  xcb_generic_error_t* raw_error = nullptr;
  XcbPtr<xcb_xkb_get_map_reply_t> reply(
      xcb_xkb_get_map_reply(c,
                            xcb_xkb_get_map(c, keyboard, XCB_XKB_MAP_PART_KEY_ACTIONS, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
                            &raw_error));
  XcbPtr<xcb_generic_error_t> error(raw_error);
  if (!reply || (reply->present & XCB_XKB_MAP_PART_KEY_ACTIONS) == 0) return std::nullopt;
  xcb_xkb_get_map_map_t map{};
  xcb_xkb_get_map_map_unpack(xcb_xkb_get_map_map(reply.get()), reply->nTypes, reply->nKeySyms,
                             reply->nKeyActions, reply->totalActions, reply->totalKeyBehaviors,
                             reply->virtualMods, reply->totalKeyExplicit, reply->totalModMapKeys,
                             reply->totalVModMapKeys, reply->present, &map);
  KeyActions keys{reply->minKeyCode, reply->maxKeyCode, reply->firstKeyAction, {}, {}};
  keys.counts.assign(map.acts_rtrn_count, map.acts_rtrn_count + reply->nKeyActions);
  keys.actions.assign(map.acts_rtrn_acts, map.acts_rtrn_acts + reply->totalActions);
  std::size_t total = 0;
  for (std::uint8_t n : keys.counts) total += n;
  // Indexes into the actions are computed from the counts, so a reply in which the two disagree is
  // refused rather than indexed wrongly.
  if (total != keys.actions.size()) return std::nullopt;
  return keys;
}

// Writes the key actions back as they now are; awaited when `checked`.
bool write_key_actions(xcb_connection_t* c, xcb_input_device_id_t keyboard, KeyActions& keys,
                       bool checked) {
  xcb_xkb_set_map_values_t values{};
  values.actionsCount = keys.counts.data();
  values.actions = keys.actions.data();
  const auto n_keys = static_cast<std::uint8_t>(keys.counts.size());
  const auto total = static_cast<std::uint16_t>(keys.actions.size());
  if (!checked) {
    xcb_xkb_set_map_aux(c, keyboard, XCB_XKB_MAP_PART_KEY_ACTIONS, 0, keys.min_key, keys.max_key, 0,
                        0, 0, 0, 0, keys.first_key, n_keys, total, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                        0, 0, &values);
    return true;
  }
  XcbPtr<xcb_generic_error_t> error(xcb_request_check(
      c, xcb_xkb_set_map_aux_checked(c, keyboard, XCB_XKB_MAP_PART_KEY_ACTIONS, 0, keys.min_key,
                                     keys.max_key, 0, 0, 0, 0, 0, keys.first_key, n_keys, total, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, &values)));
  // xcb_request_check also returns null when the connection is lost, so the absence of an error
  // alone does not mean the server took the map.
  return !error && !xcb_connection_has_error(c);
}

}  // namespace

bool breaks_a_lock(const xcb_xkb_action_t& action) {
  if (action.type == XCB_XKB_SA_TYPE_TERMINATE) return true;
  if (action.type == XCB_XKB_SA_TYPE_SWITCH_SCREEN) return true;
  if (action.type != kXFree86Private) return false;
  // The server compares the data, up to seven bytes, without regard to case.
  char data[8] = {};
  // Skips the type byte; the eighth byte of data stays zero, so a name that fills all seven is
  // still terminated.
  std::memcpy(data, reinterpret_cast<const std::uint8_t*>(&action) + 1, 7);
  for (const char* name : kGrabActions) {
    if (strcasecmp(data, name) == 0) return true;
  }
  return false;
}

bool give_back(const std::vector<TakenAction>& taken) {
  if (taken.empty()) return true;
  XcbConnection c = connect_with_xkb();
  if (!c) return false;
  // In the order they were taken: slaves before masters, as the strip goes.
  std::vector<std::pair<xcb_input_device_id_t, std::vector<const TakenAction*>>> by_keyboard;
  for (const TakenAction& t : taken) {
    auto it = std::find_if(by_keyboard.begin(), by_keyboard.end(),
                           [&](const auto& k) { return k.first == t.device; });
    if (it == by_keyboard.end()) it = by_keyboard.insert(by_keyboard.end(), {t.device, {}});
    it->second.push_back(&t);
  }
  for (const auto& [keyboard, actions] : by_keyboard) {
    std::optional<KeyActions> keys = read_key_actions(c.get(), keyboard);
    if (!keys) continue;  // the keyboard went away
    bool changed = false;
    for (const TakenAction* t : actions) {
      // With first_key 8 and 248 counts, keys 8 to 255 pass; a key outside that range has no entry
      // in the table just read.
      if (t->key < keys->first_key || t->key >= keys->first_key + keys->counts.size()) continue;
      const std::size_t k = t->key - keys->first_key;
      // A different number of actions means the key has been redefined since, and the slot may no
      // longer be the same place.
      if (keys->counts[k] != t->key_actions || t->slot >= t->key_actions) continue;
      std::size_t at = t->slot;
      // Counts {1, 0, 2}, third key, slot 1: 1 + 1 + 0 gives flat index 2.
      for (std::size_t before = 0; before < k; ++before) at += keys->counts[before];
      xcb_xkb_action_t& action = keys->actions[at];
      if (action.type != XCB_XKB_SA_TYPE_NO_ACTION) continue;
      std::memcpy(&action, t->action.data(), sizeof action);
      changed = true;
    }
    // Awaited, so the server has dealt with this keyboard before the next one's table is read. The
    // function's result tells only whether a connection was made, not how this write went.
    if (changed) (void)write_key_actions(c.get(), keyboard, *keys, /*checked=*/true);
  }
  return true;
}

bool KeymapGuard::strip(xcb_input_device_id_t keyboard) {
  std::optional<KeyActions> keys = read_key_actions(connection_, keyboard);
  if (!keys) return false;
  std::vector<TakenAction> removed;
  // Runs through the flat action list in step with key and slot, so it advances for the actions
  // left alone too.
  std::size_t at = 0;
  for (std::size_t k = 0; k < keys->counts.size(); ++k) {
    const std::uint8_t count = keys->counts[k];
    for (std::uint8_t slot = 0; slot < count; ++slot, ++at) {
      xcb_xkb_action_t& action = keys->actions[at];
      if (!breaks_a_lock(action)) continue;
      TakenAction t{keyboard, static_cast<std::uint8_t>(keys->first_key + k), slot, count, {}};
      std::memcpy(t.action.data(), &action, sizeof action);
      removed.push_back(t);
      // The slot is blanked, not removed: the key's count stays, so later indexes hold and giving
      // back can recognise the key by its shape.
      action = xcb_xkb_action_t{};  // NoAction
    }
  }
  if (removed.empty()) return true;
  // Recording comes after this, so a refused write adds nothing to the list and reports nothing.
  if (!write_key_actions(connection_, keyboard, *keys, /*checked=*/true)) return false;
  // A desktop that applies its options again and again brings the same actions
  // back each time: only a new one is news.
  const bool news = !std::all_of(removed.begin(), removed.end(), [&](const TakenAction& r) {
    return std::find(taken_.begin(), taken_.end(), r) != taken_.end();
  });
  // The latest action taken from a place is the one to give back there.
  std::erase_if(taken_, [&](const TakenAction& old) {
    // A place is device, key and slot. Entries equal to a new one are dropped too, which is why
    // news is decided before this.
    return std::any_of(removed.begin(), removed.end(), [&](const TakenAction& r) {
      return r.device == old.device && r.key == old.key && r.slot == old.slot;
    });
  });
  taken_.insert(taken_.end(), removed.begin(), removed.end());
  if (news) publish();
  return true;
}

void KeymapGuard::restore() {
  if (taken_.empty()) return;
  if (!give_back(taken_)) return;  // the record keeps them for the crash watcher
  taken_.clear();
  // Publishes the empty list, so the listener learns that nothing is left to give back.
  publish();
}

void KeymapGuard::publish() {
  // Calling an empty std::function would throw, so a guard without a listener just keeps its list.
  if (changed_) changed_(taken_);
}

}  // namespace brixel::lock
