#include <gtest/gtest.h>

#include "shell/bridge_protocol.h"

namespace brixel::shell::protocol {
namespace {

std::string describe(const std::optional<Message>& m) {
  if (!m) return "drop";
  std::string id = std::to_string(static_cast<long long>(m->id));
  return std::visit(
      [&](const auto& op) -> std::string {
        using Op = std::decay_t<decltype(op)>;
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
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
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
  for (const Case& c : cases)
    EXPECT_EQ(describe(decode_message(c.text)), c.expected) << c.text.substr(0, 80);
}

}  // namespace
}  // namespace brixel::shell::protocol
