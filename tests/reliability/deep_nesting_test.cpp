/*
 * Feeds bridge messages with extremely deep JSON through decode_message and dispatch_command, the
 * path a page's call takes. Each nested value is tried twice: as an unneeded member, where the
 * command must still run once, and as the arguments themselves, where it must be refused before
 * reaching the target. A stack overflow would kill the test process rather than fail an assertion.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/bridge_protocol.h"
#include "shell/commands.h"

namespace brixel::shell {
namespace {

class NullTarget final : public CommandTarget {
 public:
  // Counts every command that gets through, so 0 proves that none did.
  int calls = 0;
  std::string lock() override { return ++calls, "ok"; }
  void unlock() override { ++calls; }
  void open_url(const std::string&) override { ++calls; }
  void set_menu_visible(bool) override { ++calls; }
  bool is_diag_mode() override { return ++calls, false; }
};

// For example, nested('[', ']', 2, "1") gives [[1]].
std::string nested(char open, char close, size_t depth, const std::string& inner = "") {
  return std::string(depth, open) + inner + std::string(depth, close);
}

// A page can post any text; arguments nested a million levels deep (2 MB) must be
// decoded and answered like any other call, not overflow the main thread's stack.
TEST(HostileMessages, DeeplyNestedArgumentsAreAnsweredWithoutOverflow) {
  const std::string deep_array = nested('[', ']', 1'000'000);
  std::string deep_object;
  for (int i = 0; i < 200'000; ++i) deep_object += "{\"a\":";
  deep_object += "1" + std::string(200'000, '}');

  for (const std::string& junk : {deep_array, deep_object}) {
    auto message = protocol::decode_message(
        R"({"id":7,"op":"invoke","command":"lock","args":{"x":)" + junk + "}}");
    ASSERT_TRUE(message);
    auto* invoke = std::get_if<protocol::Invoke>(&message->op);
    ASSERT_NE(invoke, nullptr);
    NullTarget target;
    auto result = dispatch_command(invoke->command, invoke->args, target);
    EXPECT_EQ(std::get<nlohmann::json>(result), "ok");  // extra members are ignored
    EXPECT_EQ(target.calls, 1);

    // Here the nested value stands where the command's arguments object belongs.
    auto as_args = protocol::decode_message(
        R"({"id":8,"op":"invoke","command":"set_menu_visible","args":)" + junk + "}");
    ASSERT_TRUE(as_args);
    NullTarget untouched;
    auto rejected = dispatch_command(std::get<protocol::Invoke>(as_args->op).command,
                                     std::get<protocol::Invoke>(as_args->op).args, untouched);
    EXPECT_TRUE(std::holds_alternative<CommandError>(rejected));
    EXPECT_EQ(untouched.calls, 0);
  }
}

}  // namespace
}  // namespace brixel::shell
