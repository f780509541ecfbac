#pragma once
// The six commands the page may call. Main thread only: every command runs to
// completion inside the bridge's dispatch, one call at a time.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <variant>

namespace brixel::shell {

// What the commands act on; the application wires it to the real operations and
// the tests to recording fakes.
class CommandTarget {
 public:
  virtual ~CommandTarget() = default;
  virtual std::string lock() = 0;
  virtual void unlock() = 0;
  virtual void open_url(const std::string& url) = 0;
  virtual void set_menu_visible(bool visible) = 0;
  virtual bool is_diag_mode() = 0;
};

struct CommandError {
  std::string message;  // names the command, and the argument where one is at fault
};

using CommandResult = std::variant<nlohmann::json, CommandError>;

// Picks the command by exact name, checks its arguments and runs it.
CommandResult dispatch_command(std::string_view name, const nlohmann::json& args,
                               CommandTarget& target);

}  // namespace brixel::shell
