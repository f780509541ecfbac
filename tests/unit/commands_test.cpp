#include <gtest/gtest.h>

#include <vector>

#include "recording_target.h"
#include "shell/commands.h"

namespace brixel::shell {
namespace {

using nlohmann::json;

struct Case {
  const char* name;
  json args;
  std::string answer;  // JSON text of the answer, or "reject:<part of the message>"
  std::vector<std::string> calls;
};

TEST(Commands, DispatchAndArgumentChecks) {
  const Case cases[] = {
      {"lock", json::object(), "\"ok\"", {"lock"}},
      {"unlock", json::object(), "null", {"unlock"}},
      {"open_url", {{"url", "https://x"}}, "null", {"open_url:https://x"}},
      {"open_url", {{"url", ""}}, "null", {"open_url:"}},
      {"open_url", {{"url", "-x"}, {"extra", 1}}, "null", {"open_url:-x"}},
      {"open_url", json::object(), "reject:invalid args `url` for command `open_url`", {}},
      {"open_url", {{"url", nullptr}}, "reject:`url`", {}},
      {"open_url", {{"url", 5}}, "reject:`url`", {}},
      {"open_accessibility_settings", json::object(), "null", {}},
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
      {"", json::object(), "reject:not found", {}},
      {"lock", json::array(), "reject:must be an object", {}},
      {"open_url", "https://x", "reject:must be an object", {}},
  };
  for (const Case& c : cases) {
    testing::RecordingTarget target(/*diag_mode=*/true);
    CommandResult result = dispatch_command(c.name, c.args, target);
    const std::string label = std::string(c.name) + " " + c.args.dump();
    if (c.answer.rfind("reject:", 0) == 0) {
      ASSERT_TRUE(std::holds_alternative<CommandError>(result)) << label;
      EXPECT_NE(std::get<CommandError>(result).message.find(c.answer.substr(7)), std::string::npos)
          << label << " -> " << std::get<CommandError>(result).message;
    } else {
      ASSERT_TRUE(std::holds_alternative<json>(result)) << label;
      EXPECT_EQ(std::get<json>(result).dump(), c.answer) << label;
    }
    EXPECT_EQ(target.calls, c.calls) << label;
  }
}

}  // namespace
}  // namespace brixel::shell
