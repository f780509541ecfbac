#include "shell/app_commands.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "lock/session/session.h"
#include "lock/session/settings_worker.h"
#include "lock_events/lock_events.h"
#include "shell/app_settings.h"
#include "shell/custom_shortcut.h"
#include "shell/links.h"

namespace brixel::shell {
namespace {

// What a `brixel --lock` caller is told when its lock is not taken.
std::string refusal_for_caller() {
  if (const std::optional<lock::Refusal> refusal = lock::lock_info().refusal) {
    return std::string("[Brixel] ") + lock::refusal_line(*refusal);
  }
  return "[Brixel] the lock was given up before it was taken";
}

// A path under the home folder as "~/...", the way the page names it to the person.
std::string home_abbreviated(const std::string& path) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return path;
  std::string prefix = home;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix == "/" || !path.starts_with(prefix + "/")) return path;
  return "~" + path.substr(prefix.size());
}

// Runs `write` on the main thread once the settings work already queued (the restore
// of an unlock, a lock's suspension) has ended. A keyfile store is rewritten whole by
// each writer from what it read, so a write between a settings child's read and its
// write would be undone by it, or undo it. With no settings thread to wait for, nothing
// else writes and it runs at once.
void after_settings_work(std::function<void()> write) {
  // The job only hands the write on, so the answer it carries never lingers on the
  // settings thread; still here if the thread could not take it.
  auto pending = std::make_shared<std::function<void()>>(std::move(write));
  const bool queued = lock::settings_worker::post(
      [pending]() -> lock::settings_worker::Then { return std::exchange(*pending, nullptr); });
  if (!queued) (*pending)();
}

}  // namespace

void AppCommands::lock(std::function<void(const std::string&)> answer) {
  long_press_fallback_.cancel();
  std::optional<LockRequests::Taken> asked = extras_.requests.take();
  LockOptions options = read_lock_options();
  if (asked) {
    if (asked->overrides.unlock_after) options.unlock_after = *asked->overrides.unlock_after;
    if (asked->overrides.keyboard_only) options.lock_pointer = false;
  }
  auto tell = asked ? std::move(asked->tell) : nullptr;
  lock::lock_input(
      [this, options, tell = std::move(tell),
       answer = std::move(answer)](const std::string& result) {
        const bool locked = result == "ok";
        if (locked && !extras_.in_force) extras_.began(options);
        if (tell) tell(locked, locked ? std::string() : refusal_for_caller());
        answer(result);
      },
      lock::LockMode{options.lock_pointer});
}

void AppCommands::unlock() {
  long_press_fallback_.cancel();
  extras_.ended();
  lock::unlock_input();
}

LockInfo AppCommands::lock_info() {
  const lock::LockInfo session = lock::lock_info();
  LockInfo info;
  if (session.refusal) info.refusal = std::string(lock::refusal_name(*session.refusal));
  info.settings = app_permissions_available();
  info.exit_code = session.exit_code;
  info.options = extras_.in_force ? *extras_.in_force : read_lock_options();
  info.giving_back = session.giving_back;
  if (session.record_aside) info.record_aside = home_abbreviated(*session.record_aside);
  return info;
}

LockOptions AppCommands::get_options() {
  return read_lock_options();
}

ShortcutInfo AppCommands::shortcut() {
  const shortcut::State state = shortcut::read();
  return {state.binding, state.suggested};
}

void AppCommands::set_option(std::string name, nlohmann::json value, Written answer) {
  after_settings_work([name = std::move(name), value = std::move(value),
                       answer = std::move(answer)] { answer(write_setting(name, value)); });
}

void AppCommands::set_shortcut(std::string binding, Written answer) {
  after_settings_work([binding = std::move(binding), answer = std::move(answer)] {
    const auto refused = shortcut::set(binding);
    answer(refused ? std::optional<std::string>(shortcut::refusal_name(*refused)) : std::nullopt);
  });
}

void AppCommands::remove_shortcut(std::function<void()> answer) {
  after_settings_work([answer = std::move(answer)] {
    shortcut::remove();
    answer();
  });
}

bool AppCommands::open_accessibility_settings() {
  return open_app_permissions();
}

void AppCommands::open_url(const std::string& url) {
  open_url_internal(url);
}

void AppCommands::set_menu_visible(bool visible) {
  window_.set_menu_visible(visible);
}

bool AppCommands::is_diag_mode() {
  return lock_events::is_diag_mode();
}

}  // namespace brixel::shell
