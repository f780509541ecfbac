#pragma once
// The exit code as the hold matches it, key by key. Plain data: any thread.
#include <cstddef>
#include <string>
#include <utility>

namespace brixel::wayland {

// How much of the exit code has been typed: each letter in order counts one, a
// wrong one starts again (and counts one when it is the code's first letter).
class ExitCodeTyping {
 public:
  explicit ExitCodeTyping(std::string code = {}) : code_(std::move(code)) {}

  // One key that makes `letter` (lowercase; any other character is wrong).
  // Returns how many letters are typed now.
  std::size_t type(char32_t letter) {
    if (code_.empty()) return 0;
    if (typed_ < code_.size() && letter == static_cast<unsigned char>(code_[typed_])) {
      ++typed_;
    } else {
      typed_ = letter == static_cast<unsigned char>(code_[0]) ? 1 : 0;
    }
    return typed_;
  }
  bool complete() const { return !code_.empty() && typed_ == code_.size(); }
  bool empty() const { return code_.empty(); }

 private:
  std::string code_;
  std::size_t typed_ = 0;
};

}  // namespace brixel::wayland
