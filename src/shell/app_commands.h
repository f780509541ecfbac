#pragma once
// The commands' real operations, and what a lock adds around the session. Main
// thread only, like the command dispatch.
#include <functional>
#include <optional>
#include <string>

#include "shell/commands.h"
#include "shell/held_back.h"
#include "shell/lock_requests.h"
#include "shell/owned_source.h"
#include "shell/time_limit.h"
#include "shell/window.h"

namespace brixel::shell {

// What a lock adds around the session: the callers from outside waiting for it, the
// options it was taken with, its time limit and its count of what it held back.
struct LockExtras {
  LockRequests requests;
  TimeLimit time_limit;
  HeldBack held_back;
  std::optional<LockOptions> in_force;

  // The lock has been taken with `options`.
  void began(const LockOptions& options) {
    in_force = options;
    time_limit.start(options.unlock_after);
    held_back.start();
  }
  // The lock ended, whichever way.
  void ended() {
    in_force.reset();
    time_limit.stop();
    held_back.stop();
  }
};

// The commands' real operations.
class AppCommands final : public CommandTarget {
 public:
  AppCommands(MainWindow& window, OwnedSource& long_press_fallback, LockExtras& extras)
      : window_(window), long_press_fallback_(long_press_fallback), extras_(extras) {}
  // The page's own lock or unlock settles what a long press left open. A lock asked
  // for from outside is the one the page now takes: its options, its callers.
  void lock(std::function<void(const std::string&)> answer) override;
  void unlock() override;
  LockInfo lock_info() override;
  LockOptions get_options() override;
  ShortcutInfo shortcut() override;
  void set_option(std::string name, nlohmann::json value, Written answer) override;
  void set_shortcut(std::string binding, Written answer) override;
  void remove_shortcut(std::function<void()> answer) override;
  bool open_accessibility_settings() override;
  void open_url(const std::string& url) override;
  void set_menu_visible(bool visible) override;
  bool is_diag_mode() override;

 private:
  MainWindow& window_;
  OwnedSource& long_press_fallback_;
  LockExtras& extras_;
};

}  // namespace brixel::shell
