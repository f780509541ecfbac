/*
 * Reads a keyboard's XKB key actions into an editable copy, blanks those that could break a grab,
 * and sends the whole table back. `strip` and `restore` share this read, edit and write path, but
 * only `strip` waits for the server's verdict. What was taken is kept per keyboard in `removed_`,
 * which links the two: `strip` fills it and `restore` uses it up. `restore` reads the live keymap
 * afresh rather than replaying an old copy, so changes made in between survive.
 */
#include "lock/keymap_guard.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "lock/xcb_owners.h"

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
  // Held only so that it gets freed; a failed request already shows as a null reply.
  XcbPtr<xcb_generic_error_t> error(raw_error);
  if (!reply || (reply->present & XCB_XKB_MAP_PART_KEY_ACTIONS) == 0) return std::nullopt;
  xcb_xkb_get_map_map_t map{};
  xcb_xkb_get_map_map_unpack(xcb_xkb_get_map_map(reply.get()), reply->nTypes, reply->nKeySyms,
                             reply->nKeyActions, reply->totalActions, reply->totalKeyBehaviors,
                             reply->virtualMods, reply->totalKeyExplicit, reply->totalModMapKeys,
                             reply->totalVModMapKeys, reply->present, &map);
  KeyActions keys{reply->minKeyCode, reply->maxKeyCode, reply->firstKeyAction, {}, {}};
  // The unpacked pointers lead into the reply's own buffer, which is freed on return, so both
  // lists are copied out.
  keys.counts.assign(map.acts_rtrn_count, map.acts_rtrn_count + reply->nKeyActions);
  keys.actions.assign(map.acts_rtrn_acts, map.acts_rtrn_acts + reply->totalActions);
  std::size_t total = 0;
  for (std::uint8_t n : keys.counts) total += n;
  // Callers walk `actions` by adding up `counts`; a mismatch here would send their index out of
  // bounds.
  if (total != keys.actions.size()) return std::nullopt;
  return keys;
}

// Writes the key actions back as they now are; awaited when `checked`.
bool write_key_actions(xcb_connection_t* c, xcb_input_device_id_t keyboard, KeyActions& keys,
                       bool checked) {
  xcb_xkb_set_map_values_t values{};
  values.actionsCount = keys.counts.data();
  values.actions = keys.actions.data();
  // Neither cast loses anything: the sizes came from the reply's own 8-bit and 16-bit counts, and
  // callers change actions in place without adding any.
  const auto n_keys = static_cast<std::uint8_t>(keys.counts.size());
  const auto total = static_cast<std::uint16_t>(keys.actions.size());
  if (!checked) {
    xcb_xkb_set_map_aux(c, keyboard, XCB_XKB_MAP_PART_KEY_ACTIONS, 0, keys.min_key, keys.max_key, 0,
                        0, 0, 0, 0, keys.first_key, n_keys, total, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                        0, 0, &values);
    // Means only that the request was queued; an error from the server would turn up later among
    // the connection's events.
    return true;
  }
  XcbPtr<xcb_generic_error_t> error(xcb_request_check(
      c, xcb_xkb_set_map_aux_checked(c, keyboard, XCB_XKB_MAP_PART_KEY_ACTIONS, 0, keys.min_key,
                                     keys.max_key, 0, 0, 0, 0, 0, keys.first_key, n_keys, total, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, &values)));
  // A broken connection can also yield no error object, so the connection itself is checked too.
  return !error && !xcb_connection_has_error(c);
}

}  // namespace

bool breaks_a_lock(const xcb_xkb_action_t& action) {
  if (action.type == XCB_XKB_SA_TYPE_TERMINATE) return true;
  if (action.type != kXFree86Private) return false;
  // The server compares the data, up to seven bytes, without regard to case.
  char data[8] = {};
  // Copies the bytes after the type; the eighth byte of `data` stays zero, so the comparison ends
  // even when all seven are in use.
  std::memcpy(data, reinterpret_cast<const std::uint8_t*>(&action) + 1, 7);
  for (const char* name : kGrabActions) {
    if (strcasecmp(data, name) == 0) return true;
  }
  return false;
}

bool KeymapGuard::strip(xcb_input_device_id_t keyboard) {
  std::optional<KeyActions> keys = read_key_actions(connection_, keyboard);
  if (!keys) return false;
  std::vector<Removed> removed;
  std::size_t at = 0;
  for (std::size_t k = 0; k < keys->counts.size(); ++k) {
    const std::uint8_t count = keys->counts[k];
    for (std::uint8_t slot = 0; slot < count; ++slot, ++at) {
      xcb_xkb_action_t& action = keys->actions[at];
      if (!breaks_a_lock(action)) continue;
      removed.push_back({static_cast<std::uint8_t>(keys->first_key + k), slot, count, action});
      // The slot is blanked, not removed, so the key keeps its count and later actions keep their
      // positions.
      action = xcb_xkb_action_t{};  // NoAction
    }
  }
  if (removed.empty()) return true;
  // Returning before `removed_` is touched keeps it to actions the server confirmed as taken out.
  if (!write_key_actions(connection_, keyboard, *keys, /*checked=*/true)) return false;
  // The latest action taken from a place is the one to give back there.
  std::vector<Removed>& kept = removed_[keyboard];
  // Earlier records for other places stay, since a second pass over the same keymap finds those
  // slots already blank.
  std::erase_if(kept, [&](const Removed& old) {
    return std::any_of(removed.begin(), removed.end(),
                       [&](const Removed& r) { return r.key == old.key && r.slot == old.slot; });
  });
  kept.insert(kept.end(), removed.begin(), removed.end());
  return true;
}

void KeymapGuard::restore() {
  for (const auto& [keyboard, removed] : removed_) {
    std::optional<KeyActions> keys = read_key_actions(connection_, keyboard);
    if (!keys) continue;  // the keyboard went away
    bool changed = false;
    for (const Removed& r : removed) {
      if (r.key < keys->first_key || r.key >= keys->first_key + keys->counts.size()) continue;
      const std::size_t k = r.key - keys->first_key;
      // An equal count also guarantees that `slot` lies within this key's actions.
      if (keys->counts[k] != r.key_actions) continue;
      std::size_t at = r.slot;
      // With counts {1, 2, 4}, the third key's slot 1 is at 1 + 1 + 2 = 4.
      for (std::size_t before = 0; before < k; ++before) at += keys->counts[before];
      xcb_xkb_action_t& action = keys->actions[at];
      // Something else has been assigned here since, and it takes precedence over the remembered
      // action.
      if (action.type != XCB_XKB_SA_TYPE_NO_ACTION) continue;
      action = r.action;
      changed = true;
    }
    if (changed) (void)write_key_actions(connection_, keyboard, *keys, /*checked=*/false);
  }
  removed_.clear();
}

}  // namespace brixel::lock
