// The program's own session steps: the desktop settings, KDE's holds and the
// recovery file, in the order a lock and its unlock need them.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/log_line.h"
#include "lock/record/recovery_file.h"
#include "lock/session/desktop_found.h"
#include "lock/session/desktop_probe.h"
#include "lock/session/self_heal.h"
#include "lock/session/session_steps.h"
#include "lock/settings/desktop_settings.h"
#include "lock/settings/kde_holds.h"

namespace brixel::lock {
namespace {

// Which desktop this is and what a lock holds there, in one line.
desktop::Found log_desktop() {
  const bool wayland = desktop::wayland_session();
  const char* current = std::getenv("XDG_CURRENT_DESKTOP");
  const std::optional<std::string> running =
      wayland ? desktop::wayland_compositor() : desktop::x11_window_manager();
  const auto [installed, total] = settings::installed_schemas();
  desktop::Found found = desktop::classify(current != nullptr ? current : "", running, wayland);
  log_line(desktop::held_line(found, desktop::GnomeSchemas{installed, total}));
  return found;
}

class DesktopSteps final : public SessionSteps {
 public:
  std::optional<Refusal> suspend_settings() override {
    const desktop::Found found = log_desktop();
    // Owed by an earlier lock whose heal could not give them back (the claim healed
    // what it could): this lock's record keeps them.
    const std::optional<recovery_file::State> unhealed = recovery_file::read();
    kde::carry_over(unhealed ? unhealed->kde_holds : std::vector<std::string>{});
    const settings::Suspension suspension = settings::suspend();
    if (suspension != settings::Suspension::done) kde::carry_over({});
    switch (suspension) {
      case settings::Suspension::done:
        if (found.kind == desktop::Kind::kde) kde::hold(found.wayland);
        return std::nullopt;
      case settings::Suspension::record_unwritable:
        return Refusal::record_unwritable;
      case settings::Suspension::settings_unreadable:
        return Refusal::settings_unreadable;
      case settings::Suspension::record_unreadable:
        return Refusal::record_unreadable;
    }
    return Refusal::record_unwritable;
  }
  bool restore_settings() override {
    const std::vector<std::string> kde_left = kde::give_back_held();
    const bool back = settings::restore();
    if (kde_left.empty()) return back;
    // Owed still: the record keeps them beside whatever the settings left there.
    recovery_file::State left = recovery_file::read().value_or(recovery_file::State{});
    if (back) left = recovery_file::State{};
    left.pid = static_cast<std::uint32_t>(getpid());
    left.kde_holds = kde_left;
    if (!recovery_file::write_state(left)) log_line("the recovery file keeps nothing of KDE's");
    return false;
  }
  // The record made at the suspension stays if this one fails; its line is written.
  void write_recovery_file() override {
    [[maybe_unused]] bool ok = recovery_file::write_from_memory();
  }
  void clear_recovery_file() override { recovery_file::clear(); }
  std::optional<recovery_file::Claim> claim_recovery_file() override {
    return self_heal::claim_for_lock();
  }
};

}  // namespace

SessionSteps& desktop_steps() {
  static DesktopSteps steps;
  return steps;
}

}  // namespace brixel::lock
