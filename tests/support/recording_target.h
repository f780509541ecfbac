#pragma once
// A command target that records each operation the commands ran, with its
// argument, instead of running it.
#include <string>
#include <vector>

#include "shell/commands.h"

namespace brixel::testing {

class RecordingTarget final : public shell::CommandTarget {
 public:
  explicit RecordingTarget(bool diag_mode = false) : diag_mode_(diag_mode) {}

  std::vector<std::string> calls;

  std::string lock() override {
    calls.push_back("lock");
    return "ok";
  }
  void unlock() override { calls.push_back("unlock"); }
  void open_url(const std::string& url) override { calls.push_back("open_url:" + url); }
  void set_menu_visible(bool visible) override {
    calls.push_back(visible ? "menu:true" : "menu:false");
  }
  bool is_diag_mode() override {
    calls.push_back("diag");
    return diag_mode_;
  }

 private:
  bool diag_mode_;
};

}  // namespace brixel::testing
