// The grab probe's keyboard commands: XKB state, controls and key actions.
#include <strings.h>

#include <xcb/xtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "probe_common.h"

namespace brixel::probe {
namespace {

// Prints one line of XKB state and one of controls. Each is left out when its request gets no
// reply, so a floating slave without keys can be passed in too.
void print_keyboard(xcb_connection_t* c, int device) {
  const std::string id = std::to_string(device);
  Reply<xcb_xkb_get_state_reply_t> state(
      xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, device), nullptr));
  if (state) {
    print_line("state " + id + " locked " + hex(state->lockedMods) + " latched " +
               hex(state->latchedMods) + " base " + hex(state->baseMods) + " group-locked " +
               std::to_string(state->lockedGroup) + " group-latched " +
               std::to_string(state->latchedGroup) + " pointer-buttons " + hex(state->ptrBtnState));
  }
  Reply<xcb_xkb_get_controls_reply_t> controls(
      xcb_xkb_get_controls_reply(c, xcb_xkb_get_controls(c, device), nullptr));
  if (controls) {
    const auto& k = *controls;
    print_line("controls " + id + " enabled " + hex(k.enabledControls) + " accessx-options " +
               hex(k.accessXOption) + " timeout " + std::to_string(k.accessXTimeout) + " " +
               hex(k.accessXTimeoutMask) + " " + hex(k.accessXTimeoutValues) + " " +
               hex(k.accessXTimeoutOptionsMask) + " " + hex(k.accessXTimeoutOptionsValues) +
               " mouse-keys " + std::to_string(k.mouseKeysDfltBtn) + " " +
               std::to_string(k.mouseKeysDelay) + " " + std::to_string(k.mouseKeysInterval) + " " +
               std::to_string(k.mouseKeysTimeToMax) + " " + std::to_string(k.mouseKeysMaxSpeed) +
               " " + std::to_string(k.mouseKeysCurve) + " slow " + std::to_string(k.slowKeysDelay) +
               " debounce " + std::to_string(k.debounceDelay) + " repeat " +
               std::to_string(k.repeatDelay) + " " + std::to_string(k.repeatInterval));
  }
}

// Whether an XKB action ends a grab or the server: Terminate, or one of the
// server's private grab actions (compared as the server does, without case).
bool breaks_grabs(const xcb_xkb_action_t& action) {
  if (action.type == XCB_XKB_SA_TYPE_TERMINATE) return true;
  if (action.type != 0x86) return false;  // XkbSA_XFree86Private
  char data[8] = {};
  // Seven bytes follow the type byte. The eighth byte of data stays zero, so the text is
  // terminated even when all seven are in use.
  std::memcpy(data, reinterpret_cast<const std::uint8_t*>(&action) + 1, 7);
  for (const char* name : {"ungrab", "clsgrb", "prgrbs", "prwins"}) {
    if (strcasecmp(data, name) == 0) return true;
  }
  return false;
}

// One keyboard's key actions: per key how many, then all of them in key order.
struct KeyActions {
  // Kept because break_grab sends its key range and totals back to the server.
  Reply<xcb_xkb_get_map_reply_t> reply;
  // The first count belongs to the reply's firstKeyAction. With counts {0, 2, 1} the second key
  // owns actions[0] and actions[1], the third actions[2].
  std::vector<std::uint8_t> counts;
  std::vector<xcb_xkb_action_t> actions;
};

std::optional<KeyActions> key_actions(xcb_connection_t* c, int device) {
  // Key actions are asked for as a full part, which covers the whole key range, so the ranges for
  // partial requests can all stay zero.
  Reply<xcb_xkb_get_map_reply_t> reply(
      xcb_xkb_get_map_reply(c,
                            xcb_xkb_get_map(c, device, XCB_XKB_MAP_PART_KEY_ACTIONS, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
                            nullptr));
  if (!reply) return std::nullopt;
  xcb_xkb_get_map_map_t map{};
  xcb_xkb_get_map_map_unpack(xcb_xkb_get_map_map(reply.get()), reply->nTypes, reply->nKeySyms,
                             reply->nKeyActions, reply->totalActions, reply->totalKeyBehaviors,
                             reply->virtualMods, reply->totalKeyExplicit, reply->totalModMapKeys,
                             reply->totalVModMapKeys, reply->present, &map);
  // After the unpack, map points into the reply's own buffer. The vectors copy from it and take
  // their lengths from the reply, so the reply may be moved into the struct only afterwards;
  // moving it in this initializer would leave a null pointer to read.
  KeyActions keys{nullptr,
                  {map.acts_rtrn_count, map.acts_rtrn_count + reply->nKeyActions},
                  {map.acts_rtrn_acts, map.acts_rtrn_acts + reply->totalActions}};
  keys.reply = std::move(reply);
  return keys;
}

}  // namespace

// Prints the core keyboard, then in device order the slave keyboards and the held buttons of each
// master pointer, and last the held keys. A device that does not answer is skipped, but without
// XKB or the final keymap the command returns 1.
int keyboard(xcb_connection_t* c) {
  if (!use_xkb(c)) return 1;
  print_keyboard(c, XCB_XKB_ID_USE_CORE_KBD);
  for (const AnyDevice& d : all_devices(c)) {
    // Floating slaves too: a grabbed keyboard floats while it is held.
    if (d.type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD ||
        d.type == XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE) {
      print_keyboard(c, d.id);
    }
    if (d.type != XCB_INPUT_DEVICE_TYPE_MASTER_POINTER) continue;
    Reply<xcb_input_xi_query_pointer_reply_t> pointer(xcb_input_xi_query_pointer_reply(
        c, xcb_input_xi_query_pointer(c, screen_of(c)->root, d.id), nullptr));
    if (!pointer) continue;
    std::string down;
    const std::uint32_t* words = xcb_input_xi_query_pointer_buttons(pointer.get());
    // buttons_len counts 32-bit words, so button 33 is bit 1 of words[1]. Bit 0 is passed over
    // because buttons are numbered from 1.
    for (int i = 0; i < pointer->buttons_len * 32; ++i) {
      if (i > 0 && (words[i / 32] >> (i % 32)) & 1) down += " " + std::to_string(i);
    }
    print_line("buttons " + std::to_string(d.id) + down);
  }
  Reply<xcb_query_keymap_reply_t> keys(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
  if (!keys) return 1;
  std::string down;
  for (int i = 0; i < 256; ++i) {
    // One bit per keycode: keycode 106 is bit 2 of keys[13].
    if ((keys->keys[i / 8] >> (i % 8)) & 1) down += " " + std::to_string(i);
  }
  print_line("keys-down" + down);
  return 0;
}

// Per keyboard: how many of its key actions end a grab or the server, and a digest
// of all its key actions (the same keymap gives the same digest).
int actions(xcb_connection_t* c) {
  if (!use_xkb(c)) return 1;
  for (const AnyDevice& d : all_devices(c)) {
    if (d.type != XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD &&
        d.type != XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD &&
        d.type != XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE) {
      continue;
    }
    const std::optional<KeyActions> keys = key_actions(c, d.id);
    if (!keys) continue;  // a floating pointer: no keys
    int breaking = 0;
    int switching = 0;  // SwitchScreen: Ctrl+Alt+Fn to another virtual terminal
    std::uint64_t digest = 1469598103934665603ull;  // FNV-1a over the action bytes
    for (const xcb_xkb_action_t& action : keys->actions) {
      breaking += breaks_grabs(action);
      switching += action.type == XCB_XKB_SA_TYPE_SWITCH_SCREEN;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&action);
      // An action is eight bytes long. The multiplication wraps modulo 2^64, as unsigned
      // arithmetic may, and the result depends on the order of the actions as well as on their
      // content.
      for (int b = 0; b < 8; ++b) digest = (digest ^ bytes[b]) * 1099511628211ull;
    }
    // hex takes 32 bits, so the two halves of the digest are folded together with xor rather than
    // one being dropped.
    print_line("actions " + std::to_string(d.id) + " breaking " + std::to_string(breaking) +
               " digest " + hex(static_cast<std::uint32_t>(digest ^ (digest >> 32))) + " switch " +
               std::to_string(switching));
  }
  return 0;
}

int set_controls(xcb_connection_t* c, std::uint32_t on, std::uint32_t off) {
  if (!use_xkb(c)) return 1;
  const std::uint8_t per_key_repeat[32] = {};  // sent, but not applied
  // on | off selects the controls to change and on gives their new values. With on 0x1 and off 0x2
  // the mask is 0x3 and the value 0x1: the first is switched on, the second off, and the others
  // stay as they are. A bit given in both ends up on.
  Reply<xcb_generic_error_t> error(xcb_request_check(
      c, xcb_xkb_set_controls_checked(c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      on | off, on, XCB_XKB_CONTROL_CONTROLS_ENABLED, 0, 0, 0, 0, 0,
                                      0, 0, 0, 0, 0, 0, 0, 0, 0, per_key_repeat)));
  return error ? 1 : 0;
}

int lock_modifiers(xcb_connection_t* c, std::uint8_t mods, std::uint8_t group) {
  if (!use_xkb(c)) return 1;
  // The mask 0xFF covers all eight real modifiers, so those missing from mods are unlocked: mods
  // 0x02 locks one and frees the other seven, and 0 frees them all. The 1 makes group the locked
  // group as well; latches are not touched.
  Reply<xcb_generic_error_t> error(xcb_request_check(
      c,
      xcb_xkb_latch_lock_state_checked(c, XCB_XKB_ID_USE_CORE_KBD, 0xFF, mods, 1, group, 0, 0, 0)));
  return error ? 1 : 0;
}

// Breaks the grab the way a grab-break key does, before anyone can step in: with the
// server grabbed, every action of the KP_Divide key becomes the server's Ungrab on
// every keyboard, and the test extension presses that key.
int break_grab(xcb_connection_t* c) {
  if (!use_xkb(c)) return 1;
  constexpr std::uint8_t kKpDivide = 106;
  // The lock strips such actions once XKB announces a changed keymap. While the server is grabbed
  // its requests wait, so it cannot do that between the map change and the key press.
  xcb_grab_server(c);
  for (const AnyDevice& d : all_devices(c)) {
    std::optional<KeyActions> keys = key_actions(c, d.id);
    if (!keys || keys->counts.empty()) continue;
    const xcb_xkb_get_map_reply_t* reply = keys->reply.get();
    std::vector<std::uint8_t>& counts = keys->counts;
    std::vector<xcb_xkb_action_t>& acts = keys->actions;
    // Index into the flat action list across all keys. It has to advance for the slots of other
    // keys too, which is why it is stepped in the loop header, where continue still reaches it.
    std::size_t at = 0;
    for (std::size_t k = 0; k < counts.size(); ++k) {
      for (std::uint8_t slot = 0; slot < counts[k]; ++slot, ++at) {
        // With firstKeyAction 8 the wanted key is k = 98. Only slots it already has are replaced,
        // so a key without actions gets none.
        if (reply->firstKeyAction + k != kKpDivide) continue;
        xcb_xkb_action_t ungrab{};
        auto* bytes = reinterpret_cast<std::uint8_t*>(&ungrab);
        bytes[0] = 0x86;  // XkbSA_XFree86Private
        // The union was zeroed, so the byte after these six letters is 0 and ends the name.
        std::memcpy(bytes + 1, "Ungrab", 6);
        acts[at] = ungrab;
      }
    }
    // values only borrows the two vectors, which must live until the request is sent. Actions were
    // replaced, never added or removed, so the counts and totals from the reply still describe
    // them.
    xcb_xkb_set_map_values_t values{};
    values.actionsCount = counts.data();
    values.actions = acts.data();
    xcb_xkb_set_map_aux(c, d.id, XCB_XKB_MAP_PART_KEY_ACTIONS, 0, reply->minKeyCode,
                        reply->maxKeyCode, 0, 0, 0, 0, 0, reply->firstKeyAction, reply->nKeyActions,
                        reply->totalActions, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, &values);
  }
  const xcb_window_t root = screen_of(c)->root;
  // The server handles one client's requests in order, so the press already meets the rewritten
  // action.
  xcb_test_fake_input(c, XCB_KEY_PRESS, kKpDivide, XCB_CURRENT_TIME, root, 0, 0, 0);
  xcb_test_fake_input(c, XCB_KEY_RELEASE, kKpDivide, XCB_CURRENT_TIME, root, 0, 0, 0);
  // The key must have been handled before other clients are let in again; the second round trip
  // then makes sure the release of the server has arrived before the command returns.
  round_trip(c);
  xcb_ungrab_server(c);
  round_trip(c);
  return 0;
}

}  // namespace brixel::probe
