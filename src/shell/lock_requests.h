#pragma once
// Locks asked for from outside the page (`brixel --lock`, the `app.lock` action):
// the page is asked to lock, since it drives the lock's sequence, and the callers of
// `brixel --lock` wait for the answer of the `lock` command it then sends. Main
// thread.
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/gobject.h"

namespace brixel::shell {

// What the command line overrides for the one lock it asks for.
struct LockOverrides {
  std::optional<std::uint32_t> unlock_after;
  bool keyboard_only = false;
};

class LockRequests {
 public:
  // `ask_page` asks the page to lock (the "lock-requested" event); it is called when a
  // request arrives and again whenever a page has loaded while one waits. A request
  // that no `lock` command takes up within `bound` is answered as not taken.
  LockRequests(std::function<void()> ask_page, std::chrono::seconds bound);
  LockRequests(const LockRequests&) = delete;
  LockRequests& operator=(const LockRequests&) = delete;
  ~LockRequests();

  // One request. `caller`, when there is one, is held until the answer: its exit
  // status and a refusal's line go to the `brixel --lock` that sent it. The latest
  // request's overrides win.
  void add(const LockOverrides& overrides, GApplicationCommandLine* caller);

  // Whether a request waits for the page.
  [[nodiscard]] bool waiting() const { return pending_.has_value(); }

  // The page has loaded: a waiting request is asked of it.
  void page_ready();

  // The page's `lock` command takes the waiting request up: its overrides, if any, and
  // a function that tells every caller the lock's answer (`refusal_line` for
  // "no_permission").
  struct Taken {
    LockOverrides overrides;
    std::function<void(bool locked, const std::string& refusal_line)> tell;
  };
  [[nodiscard]] std::optional<Taken> take();

  // Every caller is told at once: the lock is in force already.
  void answer_locked();

 private:
  static gboolean expired(gpointer data);
  void clear_timer();

  struct Pending {
    LockOverrides overrides;
    std::vector<GObjectPtr<GApplicationCommandLine>> callers;
  };
  std::function<void()> ask_page_;
  std::chrono::seconds bound_;
  std::optional<Pending> pending_;
  guint timer_ = 0;
};

// Tells one caller of `brixel --lock` how its lock went and lets it go: exit status 0
// when locked, else 1 with `line` on its standard error (a remote one's: this
// process has written it on its own).
void tell_caller(GApplicationCommandLine* caller, bool locked, const std::string& line);

}  // namespace brixel::shell
