#pragma once
// A command target that records each operation the commands ran, with its
// argument, instead of running it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/commands.h"

namespace brixel::testing {

class RecordingTarget final : public shell::CommandTarget {
 public:
  using Answer = std::function<void(const std::string&)>;

  explicit RecordingTarget(bool diag_mode = false) : diag_mode_(diag_mode) {}

  std::vector<std::string> calls;
  // False: a lock answers "ok" at once. True: each lock's answer waits here
  // until the test gives it.
  bool hold_lock_answers = false;
  std::vector<Answer> held_lock_answers;
  // What lock_info and open_accessibility_settings answer.
  shell::LockInfo info;
  bool settings_opened = false;

  void lock(Answer answer) override {
    calls.push_back("lock");
    if (hold_lock_answers) {
      held_lock_answers.push_back(std::move(answer));
    } else {
      answer("ok");
    }
  }
  void unlock() override { calls.push_back("unlock"); }
  shell::LockInfo lock_info() override {
    calls.push_back("lock_info");
    return info;
  }
  bool open_accessibility_settings() override {
    calls.push_back("settings");
    return settings_opened;
  }
  void open_url(const std::string& url) override { calls.push_back("open_url:" + url); }
  void set_menu_visible(bool visible) override {
    calls.push_back(visible ? "menu:true" : "menu:false");
  }
  bool is_diag_mode() override {
    calls.push_back("diag");
    return diag_mode_;
  }
  // What get_options answers; set_option records its call and refuses a name or value
  // with `option_refusal` when that is set.
  shell::LockOptions options;
  std::optional<std::string> option_refusal;
  // What shortcut answers; set_shortcut refuses with `shortcut_refusal` when set.
  shell::ShortcutInfo shortcut_info;
  std::optional<std::string> shortcut_refusal;
  shell::ShortcutInfo shortcut() override {
    calls.push_back("shortcut");
    return shortcut_info;
  }
  void set_shortcut(std::string binding, Written answer) override {
    calls.push_back("set_shortcut:" + binding);
    answer(shortcut_refusal);
  }
  void remove_shortcut(std::function<void()> answer) override {
    calls.push_back("remove_shortcut");
    answer();
  }
  shell::LockOptions get_options() override {
    calls.push_back("get_options");
    return options;
  }
  void set_option(std::string name, nlohmann::json value, Written answer) override {
    calls.push_back("set_option:" + name + "=" +
                    value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    answer(option_refusal);
  }

 private:
  bool diag_mode_;
};

}  // namespace brixel::testing
