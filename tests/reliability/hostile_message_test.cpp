#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/bridge_protocol.h"
#include "shell/commands.h"

namespace brixel::shell {
namespace {

class NullTarget final : public CommandTarget {
 public:
  int calls = 0;
  void lock(std::function<void(const std::string&)> answer) override {
    ++calls;
    answer("ok");
  }
  void unlock() override { ++calls; }
  LockInfo lock_info() override { return ++calls, LockInfo{}; }
  bool open_accessibility_settings() override { return ++calls, false; }
  void open_url(const std::string&) override { ++calls; }
  void set_menu_visible(bool) override { ++calls; }
  bool is_diag_mode() override { return ++calls, false; }
  LockOptions get_options() override { return ++calls, LockOptions{}; }
  ShortcutInfo shortcut() override { return ++calls, ShortcutInfo{}; }
  void set_shortcut(std::string, Written answer) override {
    ++calls;
    answer(std::nullopt);
  }
  void remove_shortcut(std::function<void()> answer) override {
    ++calls;
    answer();
  }
  void set_option(std::string, nlohmann::json, Written answer) override {
    ++calls;
    answer(std::nullopt);
  }
};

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
    nlohmann::json answer;
    std::get<Deferred>(result).start([&](const nlohmann::json& value) { answer = value; });
    EXPECT_EQ(answer, "ok");  // extra members are ignored
    EXPECT_EQ(target.calls, 1);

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

// JSON.stringify turns a lone surrogate in a JS string into an escape that is not
// valid JSON; such a call must still be answered, the surrogate read as U+FFFD.
TEST(HostileMessages, LoneSurrogatesBecomeReplacementCharacters) {
  struct Case {
    std::string escaped_url;  // as it stands inside the JSON string
    std::string url;          // what open_url gets
  };
  const Case cases[] = {
      {R"(a\ud800b)",
       "a\xEF\xBF\xBD"
       "b"},
      {R"(\udc00)", "\xEF\xBF\xBD"},
      {R"(\ud800\ud800\udc00)", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"(\ud83d\ude00\udbff)", "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {R"(\\ud800)", "\\ud800"},  // an escaped backslash, then plain text
      {R"(\"\ud800\")", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped_url);
    auto message = protocol::decode_message(
        R"({"id":3,"op":"invoke","command":"open_url","args":{"x\udfff":1,"url":")" +
        c.escaped_url + "\"}}");
    ASSERT_TRUE(message);
    const auto& invoke = std::get<protocol::Invoke>(message->op);
    EXPECT_EQ(invoke.args.at("url"), c.url);
  }
  // Text that is broken for other reasons stays unanswerable.
  EXPECT_FALSE(protocol::decode_message(R"({"id":3,"op":"version","x":"\ud800)"));
}

}  // namespace
}  // namespace brixel::shell
