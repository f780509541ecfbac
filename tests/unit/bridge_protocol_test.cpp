/*
 * Checks the text that passes between the page and the native side: decode_message for requests
 * coming in, event_script and settle_script for the scripts going out. The tests compare whole
 * strings, so a change of spacing, member order or escaping shows up as a failure. Requests go
 * through describe, which flattens a decoded message into one line that a table can hold.
 */
#include <gtest/gtest.h>

#include "events/events.h"
#include "shell/bridge_protocol.h"

namespace brixel::shell::protocol {
namespace {

// Keeps dropping and rejecting apart: "drop" means no message came out at all, while a reject
// still carries the id it answers to. The cast to long long makes the id print as plain digits
// whatever its numeric type.
std::string describe(const std::optional<Message>& m) {
  if (!m) return "drop";
  std::string id = std::to_string(static_cast<long long>(m->id));
  return std::visit(
      [&](const auto& op) -> std::string {
        using Op = std::decay_t<decltype(op)>;
        // if constexpr compiles a branch only for its own type, so op.command need not exist in
        // the others. A new alternative needs a branch here too, since nothing is returned after
        // the last one.
        if constexpr (std::is_same_v<Op, Invoke>)
          return id + " invoke " + op.command + " " + op.args.dump();
        if constexpr (std::is_same_v<Op, Fullscreen>)
          return id + " fullscreen " + (op.on ? "on" : "off");
        if constexpr (std::is_same_v<Op, Center>) return id + " center";
        if constexpr (std::is_same_v<Op, Version>) return id + " version";
        if constexpr (std::is_same_v<Op, Malformed>) return id + " reject " + op.why;
      },
      m->op);
}

TEST(BridgeProtocol, DecodesRequestsAndRefusesTheRest) {
  // Well-formed JSON, 100000 arrays deep. A decoder that recursed once per level could run out of
  // stack on it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Ids run from 1 to 9007199254740991, the largest integer JavaScript counts as safe. A zero,
  // negative, fractional, string or missing id drops the message, as there is no usable id to
  // answer. With a good id, a bad operation is rejected under that id instead. Unknown members
  // such as "extra" are ignored, and missing args read as {}.
  struct Case {
    std::string text, expected;
  } cases[] = {
      {R"({"id":1,"op":"invoke","command":"lock","args":{}})", "1 invoke lock {}"},
      {R"({"id":2,"op":"invoke","command":"open_url","args":{"url":"x"}})",
       "2 invoke open_url {\"url\":\"x\"}"},
      {R"({"id":3,"op":"invoke","command":"lock"})", "3 invoke lock {}"},
      {R"({"id":4,"op":"invoke","command":"lock","args":[1]})",
       "4 invoke lock [1]"},  // the command rejects it
      {R"({"id":5,"op":"invoke","command":7})", "5 reject invalid command name"},
      {R"({"id":6,"op":"fullscreen","on":true})", "6 fullscreen on"},
      {R"({"id":7,"op":"fullscreen","on":"yes"})", "7 reject fullscreen wants a boolean"},
      {R"({"id":8,"op":"center"})", "8 center"},
      {R"({"id":9,"op":"version","extra":1})", "9 version"},
      {R"({"id":10,"op":"bogus"})", "10 reject unknown bridge operation"},
      {R"({"id":11})", "11 reject missing bridge operation"},
      {R"({"id":9007199254740991,"op":"center"})", "9007199254740991 center"},
      {R"({"id":9007199254740992,"op":"center"})", "drop"},
      {R"({"id":0,"op":"center"})", "drop"},
      {R"({"id":-1,"op":"center"})", "drop"},
      {R"({"id":1.5,"op":"center"})", "drop"},
      {R"({"id":"1","op":"center"})", "drop"},
      {R"({"op":"center"})", "drop"},
      {R"([1,2])", "drop"},
      {"not json", "drop"},
      {"", "drop"},
      {"{\"id\":1,\"op\":\"invoke\",\"command\":\"\xff\"}", "drop"},  // invalid UTF-8
      {deep, "drop"},
  };
  // The label is cut to 80 characters, or a failure of the deep case would print all 200000.
  for (const Case& c : cases)
    EXPECT_EQ(describe(decode_message(c.text)), c.expected) << c.text.substr(0, 80);
}

TEST(BridgeProtocol, EveryEventReachesThePageAsOneDispatchWithItsPayload) {
  // The && makes the script do nothing on a page that has not defined window.__brixelNative.
  const std::string call = "window.__brixelNative&&window.__brixelNative.dispatch(";
  // expected is nullopt where the payload is not exactly one valid JSON value. "null; alert(1)"
  // begins with one, but the text after it would run as script if it were pasted into the call.
  struct Case {
    std::string_view event;
    std::string payload;
    std::optional<std::string> expected;
  } cases[] = {
      {events::kShowHelp, std::string(events::kNoPayload), call + R"("show-help",null))"},
      {events::kShowAbout, std::string(events::kNoPayload), call + R"("show-about",null))"},
      {events::kAutoUnlock, std::string(events::kNoPayload), call + R"("auto-unlock",null))"},
      {events::kHookKey, events::hook_key_payload(38, true),
       call + R"("hook-key",{"vk":38,"down":true}))"},
      {events::kHookKey, events::hook_key_payload(0xFFFFFFFFu, false),
       call + R"("hook-key",{"vk":4294967295,"down":false}))"},
      {events::kLongPress, events::long_press_payload(true),
       call + R"("long-press",{"down":true}))"},
      {events::kLongPress, events::long_press_payload(false),
       call + R"("long-press",{"down":false}))"},
      {events::kLockAsking, std::string(events::kTrue), call + R"("lock-asking",true))"},
      {events::kLockAsking, std::string(events::kFalse), call + R"("lock-asking",false))"},
      // The sender's member order, not sorted.
      {"x", R"({"z":1,"a":[true,"é"]})", call + "\"x\",{\"z\":1,\"a\":[true,\"\xc3\xa9\"]})"},
      // A name cannot break out of its string.
      {"a\"),alert(1),(\"", "null", call + R"("a\"),alert(1),(\"",null))"},
      {"x", "", std::nullopt},
      {"x", "{", std::nullopt},
      {"x", "null; alert(1)", std::nullopt},
      {"x", "\"\xff\"", std::nullopt},  // invalid UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(event_script(c.event, c.payload), c.expected) << c.event << " " << c.payload;
  }
}

TEST(BridgeProtocol, AnswersSettleTheirCallById) {
  EXPECT_EQ(settle_script(7, true, "ok"), R"(window.__brixelNative.settle(7,true,"ok"))");
  // The largest id decode_message accepts, given as a double, must come out in full digits,
  // without exponent or decimal point, to match the id the page sent.
  EXPECT_EQ(settle_script(9007199254740991.0, false, "unknown command"),
            R"(window.__brixelNative.settle(9007199254740991,false,"unknown command"))");
  EXPECT_EQ(settle_script(1, true, nullptr), "window.__brixelNative.settle(1,true,null)");
  // Invalid UTF-8 in an answer becomes U+FFFD rather than an unanswerable call.
  EXPECT_EQ(settle_script(2, true,
                          "a\xff"
                          "b"),
            "window.__brixelNative.settle(2,true,\"a\xef\xbf\xbd"
            "b\")");
}

}  // namespace
}  // namespace brixel::shell::protocol
