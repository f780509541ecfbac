/*
 * Runs commands through dispatch_command against a RecordingTarget and checks both what the call
 * answers and which target operations ran, in order. Three kinds of result are told apart: a json
 * value that is the answer already, a Deferred whose operation runs only once start() is called,
 * and a CommandError for a call turned down at dispatch. The table test covers all three; the
 * later tests look closer at the timing of a lock, the contents of lock_info and the refusals that
 * come from the target.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "recording_target.h"
#include "shell/commands.h"

namespace brixel::shell {
namespace {

using nlohmann::json;

// One row of the dispatch table. calls is compared whole, so an empty list on a rejected row also
// shows that the arguments were checked before the target was touched.
struct Case {
  const char* name;
  json args;
  std::string answer;  // JSON text of the answer, or "reject:<part of the message>"
  std::vector<std::string> calls;
};

// Every answer the call gave: one for a synchronous command; for a deferred one,
// whatever it settled with once started.
std::vector<json> answers_of(CommandResult& result) {
  // A json result is its own single answer. A CommandError matches neither branch and gives an
  // empty list, which the caller's size check then reports.
  if (auto* value = std::get_if<json>(&result)) return {*value};
  std::vector<json> answers;
  if (auto* later = std::get_if<Deferred>(&result)) {
    // Both callbacks write to a local vector, so the target must answer before start() returns.
    // RecordingTarget does, unless hold_lock_answers is set. The "refused: " prefix keeps a
    // refusal from passing for an expected answer.
    later->start([&](const json& answer) { answers.push_back(answer); },
                 [&](const std::string& why) { answers.push_back("refused: " + why); });
  }
  return answers;
}

TEST(Commands, DispatchAndArgumentChecks) {
  // Names must match exactly, so "Lock" and "lock " are not found. Extra members are ignored, but
  // args must be an object even for a command that takes none. Answers are compared as dumped
  // text, in which nlohmann::json sorts members by name, hence exit_code before giving_back.
  // get_options asks the target twice, for the options and then the shortcut, and merges the two.
  const Case cases[] = {
      {"lock", json::object(), "\"ok\"", {"lock"}},
      {"lock", {{"extra", true}}, "\"ok\"", {"lock"}},
      {"unlock", json::object(), "null", {"unlock"}},
      {"lock_info",
       json::object(),
       R"({"exit_code":null,"giving_back":false,"lock_pointer":true,"refusal":null,"screen":"page","settings":false,"unlock_after":0})",
       {"lock_info"}},
      {"open_url", {{"url", "https://x"}}, "null", {"open_url:https://x"}},
      {"open_url", {{"url", ""}}, "null", {"open_url:"}},
      {"open_url", {{"url", "-x"}, {"extra", 1}}, "null", {"open_url:-x"}},
      {"open_url", json::object(), "reject:invalid args `url` for command `open_url`", {}},
      {"open_url", {{"url", nullptr}}, "reject:`url`", {}},
      {"open_url", {{"url", 5}}, "reject:`url`", {}},
      {"open_accessibility_settings", json::object(), "false", {"settings"}},
      {"is_diag_mode", json::object(), "true", {"diag"}},
      {"set_menu_visible", {{"visible", false}}, "null", {"menu:false"}},
      {"set_menu_visible", {{"visible", true}, {"x", "y"}}, "null", {"menu:true"}},
      {"set_menu_visible",
       {{"visible", "false"}},
       "reject:`visible` for command `set_menu_visible`",
       {}},
      {"set_menu_visible", json::object(), "reject:`visible`", {}},
      {"Lock", json::object(), "reject:command Lock not found", {}},
      {"lock ", json::object(), "reject:not found", {}},
      {"lockinfo", json::object(), "reject:not found", {}},
      {"", json::object(), "reject:not found", {}},
      {"lock", json::array(), "reject:must be an object", {}},
      {"lock_info", nullptr, "reject:must be an object", {}},
      {"open_url", "https://x", "reject:must be an object", {}},
      {"get_options",
       json::object(),
       R"({"lock_pointer":true,"screen":"page","shortcut":{"binding":null,"suggested":""},"unlock_after":0})",
       {"get_options", "shortcut"}},
      {"set_shortcut", {{"binding", "<Super>F12"}}, R"({"ok":true})", {"set_shortcut:<Super>F12"}},
      {"set_shortcut", {{"binding", 12}}, "reject:`binding` for command `set_shortcut`", {}},
      {"set_shortcut", json::object(), "reject:`binding`", {}},
      {"remove_shortcut", json::object(), "null", {"remove_shortcut"}},
      {"set_option",
       {{"name", "screen"}, {"value", "black"}},
       "null",
       {"set_option:screen=\"black\""}},
      {"set_option",
       {{"name", "unlock-after"}, {"value", 6}},
       "null",
       {"set_option:unlock-after=6"}},
      {"set_option", {{"value", 6}}, "reject:`name` for command `set_option`", {}},
      {"set_option", {{"name", 6}, {"value", 6}}, "reject:`name`", {}},
      {"set_option", {{"name", "screen"}}, "reject:`value` for command `set_option`", {}},
  };
  for (const Case& c : cases) {
    // A fresh target for each row keeps calls to that row's own. Diag mode is on so that the
    // expected "true" differs from the target's default.
    testing::RecordingTarget target(/*diag_mode=*/true);
    CommandResult result = dispatch_command(c.name, c.args, target);
    const std::string label = std::string(c.name) + " " + c.args.dump();
    // rfind from position 0 is a starts-with test. substr(7) then drops "reject:", and what
    // remains need only occur somewhere in the message.
    if (c.answer.rfind("reject:", 0) == 0) {
      ASSERT_TRUE(std::holds_alternative<CommandError>(result)) << label;
      EXPECT_NE(std::get<CommandError>(result).message.find(c.answer.substr(7)), std::string::npos)
          << label << " -> " << std::get<CommandError>(result).message;
    } else {
      const std::vector<json> answers = answers_of(result);
      // No answer would leave the call open, and two would settle it twice.
      ASSERT_EQ(answers.size(), 1u) << label;
      EXPECT_EQ(answers[0].dump(), c.answer) << label;
    }
    // Compared last, because a deferred operation reaches the target only when answers_of starts
    // it.
    EXPECT_EQ(target.calls, c.calls) << label;
  }
}

// The lock answers when the session does: nothing runs before the bridge starts it,
// and the call is settled by the answer, whenever that comes, with it unchanged.
TEST(Commands, LockIsDeferredAndAnsweredWhenTheSessionAnswers) {
  for (const char* answer : {"ok", "no_permission"}) {
    SCOPED_TRACE(answer);
    testing::RecordingTarget target;
    // The target now keeps the callback instead of answering inside start(), so the state in
    // between can be checked.
    target.hold_lock_answers = true;
    CommandResult result = dispatch_command("lock", json::object(), target);
    ASSERT_TRUE(std::holds_alternative<Deferred>(result));
    EXPECT_TRUE(target.calls.empty());  // not started yet

    std::vector<json> settled;
    // No refusal callback is passed: the lock hands over "no_permission" as a value, just like
    // "ok".
    std::get<Deferred>(result).start([&](const json& value) { settled.push_back(value); });
    EXPECT_EQ(target.calls, std::vector<std::string>{"lock"});
    EXPECT_TRUE(settled.empty());  // the session has not answered
    ASSERT_EQ(target.held_lock_answers.size(), 1u);
    target.held_lock_answers[0](answer);
    EXPECT_EQ(settled, std::vector<json>{json(answer)});
  }
}

TEST(Commands, LockInfoAndTheSettingsRemedyAnswerWhatTheTargetSays) {
  testing::RecordingTarget target;
  // As the expected JSON shows, the positions are refusal, settings, exit_code, record_aside,
  // giving_back and the options. Empty braces leave the options at their defaults: 0, true and
  // "page".
  target.info = LockInfo{"devices_held", true, std::nullopt, std::nullopt, false, {}};
  target.settings_opened = true;
  CommandResult info = dispatch_command("lock_info", json::object(), target);
  // Parsed JSON is compared, so the order of members does not matter here, but one too many still
  // fails. That is how record_aside is shown to be absent.
  EXPECT_EQ(std::get<json>(info),
            json::parse(R"({"refusal":"devices_held","settings":true,"exit_code":null,
                            "giving_back":false,"unlock_after":0,"lock_pointer":true,
                            "screen":"page"})"));
  // All three options differ from their defaults, so one that was not carried over would show.
  target.info =
      LockInfo{std::nullopt, false, "acdefghj", std::nullopt, true, {6, false, Screen::white}};
  info = dispatch_command("lock_info", json::object(), target);
  EXPECT_EQ(std::get<json>(info),
            json::parse(R"({"refusal":null,"settings":false,"exit_code":"acdefghj",
                            "giving_back":true,"unlock_after":6,"lock_pointer":false,
                            "screen":"white"})"));
  // Where the unreadable record is kept, only when there is one to name.
  target.info = LockInfo{
      "record_unreadable", false, std::nullopt, "/state/brixel/dirty.json.unreadable", false, {}};
  info = dispatch_command("lock_info", json::object(), target);
  EXPECT_EQ(std::get<json>(info),
            json::parse(R"({"refusal":"record_unreadable","settings":false,"exit_code":null,
                            "giving_back":false,"unlock_after":0,"lock_pointer":true,
                            "screen":"page","record_aside":"/state/brixel/dirty.json.unreadable"})"));
  CommandResult opened = dispatch_command("open_accessibility_settings", json::object(), target);
  EXPECT_EQ(std::get<json>(opened), json(true));
  // One target served all four dispatches, so its list holds them all.
  EXPECT_EQ(target.calls,
            (std::vector<std::string>{"lock_info", "lock_info", "lock_info", "settings"}));
}

// A refused shortcut is an answer, not an error: the overlay says why.
TEST(Commands, RefusedShortcutAnswersItsReason) {
  for (const char* reason : {"taken", "invalid", "unwritable"}) {
    testing::RecordingTarget target;
    target.shortcut_refusal = reason;
    // Binding first, then suggested. get_options must report these, which the target holds, and
    // not the binding refused just before.
    target.shortcut_info = {"<Super>F11", "<Super>F10"};
    CommandResult result = dispatch_command("set_shortcut", {{"binding", "<Super>a"}}, target);
    // The inner parentheses keep the commas between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(answers_of(result), std::vector<json>{(json{{"ok", false}, {"reason", reason}})});
    CommandResult options = dispatch_command("get_options", json::object(), target);
    EXPECT_EQ(std::get<json>(options)["shortcut"],
              (json{{"binding", "<Super>F11"}, {"suggested", "<Super>F10"}}));
  }
}

// A refused name or value turns the call down naming which of the two is at fault,
// with the target's reason.
TEST(Commands, SetOptionRefusalsNameTheArgumentAtFault) {
  // The target gives the same reason each time, so the choice of argument is the command's own:
  // screen and unlock-after are known options, which puts the value at fault, while volume is not,
  // which puts the name at fault.
  const struct {
    const char* name;
    const char* fault;
  } cases[] = {{"screen", "`value`"}, {"unlock-after", "`value`"}, {"volume", "`name`"}};
  for (const auto& c : cases) {
    testing::RecordingTarget target;
    target.option_refusal = "expected something else";
    CommandResult result =
        dispatch_command("set_option", {{"name", c.name}, {"value", "grey"}}, target);
    // The refusal comes from the target, so the call must get past dispatch as a Deferred rather
    // than end there as a CommandError.
    ASSERT_TRUE(std::holds_alternative<Deferred>(result)) << c.name;
    std::vector<std::string> refusals;
    // FAIL() returns from the lambda only; the test goes on to the size check below.
    std::get<Deferred>(result).start([](const json&) { FAIL() << "settled, not refused"; },
                                     [&](const std::string& why) { refusals.push_back(why); });
    ASSERT_EQ(refusals.size(), 1u) << c.name;
    const std::string& message = refusals[0];
    EXPECT_NE(message.find(c.fault), std::string::npos) << message;
    EXPECT_NE(message.find("expected something else"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace brixel::shell
