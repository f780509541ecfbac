#pragma once
// The commands the page may call. Main thread only: each runs inside the bridge's
// dispatch, one call at a time; `lock` may answer later (a deferred answer), still on
// the main thread.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shell/app_settings.h"

namespace brixel::shell {

// What `lock_info` tells the page.
struct LockInfo {
  std::optional<std::string> refusal;    // the wire name of the last refused lock's reason
  bool settings = false;                 // "Open Settings" can open GNOME Settings
  std::optional<std::string> exit_code;  // the exit code of the lock in force
  // Where an unreadable recovery file is kept, with a `record_unreadable` refusal.
  std::optional<std::string> record_aside;
  bool giving_back = false;  // settings are still being given back (or a lock prepared)
  LockOptions options;       // of the lock in force, else of the next one
};

// Brixel's GNOME keyboard shortcut, for the options overlay.
struct ShortcutInfo {
  std::optional<std::string> binding;  // none: not added
  std::string suggested;               // a key no other shortcut has
};

// What the commands act on; the application wires it to the real operations and
// the tests to recording fakes.
class CommandTarget {
 public:
  virtual ~CommandTarget() = default;
  // `answer` runs exactly once, on the main thread, now or later: "ok" or
  // "no_permission".
  virtual void lock(std::function<void(const std::string& answer)> answer) = 0;
  virtual void unlock() = 0;
  virtual LockInfo lock_info() = 0;
  // True when GNOME Settings was started at Brixel's application permissions.
  virtual bool open_accessibility_settings() = 0;
  virtual void open_url(const std::string& url) = 0;
  virtual void set_menu_visible(bool visible) = 0;
  virtual bool is_diag_mode() = 0;
  // The app's settings as the next lock will find them.
  virtual LockOptions get_options() = 0;
  virtual ShortcutInfo shortcut() = 0;

  // The writes to the settings store. Each `answer` runs exactly once, on the main
  // thread, now or later: behind whatever settings work is already under way, such as
  // the restore of the last unlock.
  using Written = std::function<void(std::optional<std::string> refused)>;
  // nullopt when written, else why not (a bad name or value, a store that refused).
  virtual void set_option(std::string name, nlohmann::json value, Written answer) = 0;
  // nullopt when set; else "taken", "invalid" or "unwritable".
  virtual void set_shortcut(std::string binding, Written answer) = 0;
  virtual void remove_shortcut(std::function<void()> answer) = 0;
};

struct CommandError {
  std::string message;  // names the command, and the argument where one is at fault
};

// Answers the page's call; whoever holds it calls it once.
using Settle = std::function<void(const nlohmann::json& answer)>;
// Turns the page's call down instead, with the message its promise is rejected with.
using Refuse = std::function<void(const std::string& message)>;

// An answer that comes later: `run` does the operation and is handed the functions
// that answer the call; it calls one of them, once. The bridge starts it at once.
struct Deferred {
  std::function<void(Settle settle, Refuse refuse)> run;
  void start(
      Settle settle, Refuse refuse = [](const std::string&) {}) const {
    run(std::move(settle), std::move(refuse));
  }
};

using CommandResult = std::variant<nlohmann::json, CommandError, Deferred>;

// Picks the command by exact name and checks its arguments. A synchronous command
// has run when this returns; a deferred one runs when it is started.
[[nodiscard]] CommandResult dispatch_command(std::string_view name, const nlohmann::json& args,
                                             CommandTarget& target);

// {"refusal":..., "settings":..., "exit_code":..., "giving_back":..., "unlock_after":...,
// "lock_pointer":..., "screen":...}: `lock_info`'s answer, with "record_aside" too when
// one is known.
[[nodiscard]] nlohmann::json lock_info_answer(const LockInfo& info);

}  // namespace brixel::shell
