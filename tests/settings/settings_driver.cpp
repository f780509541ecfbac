// Drives the desktop-settings steps the way the lock session does, for tests that
// need a real process to lock, unlock, crash or stay alive:
//   cycle      suspend, record, restore, clear (a lock and its unlock)
//   lock       suspend and record, run the main loop until standard input ends,
//              then restore and clear
//   hold       run the main loop until standard input ends (a live Brixel)
//   self-heal  what the next start does
//   table      prints the table of keys set while locked: "schema key locked-value"
//              a line, in its order (the tests count what a lock touches from it)
// After an unlock it reports on standard output how many of its children are
// still unreaped and how many are zombies.
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "lock/process/process.h"
#include "lock/record/recovery_file.h"
#include "lock/session/self_heal.h"
#include "lock/settings/desktop_settings.h"
#include "proc_reader.h"

namespace {

using namespace brixel::lock;

gboolean quit_on_input_end(gint fd, GIOCondition condition, gpointer loop) {
  char buffer[256];
  if ((condition & G_IO_IN) != 0 && ::read(fd, buffer, sizeof buffer) > 0) {
    return G_SOURCE_CONTINUE;
  }
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// Runs the default main context, as the application does, until stdin closes.
void run_until_input_ends() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                quit_on_input_end, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

// False, with the line saying why, when the record could not be made.
bool lock() {
  if (settings::suspend() != settings::Suspension::done) return false;
  // The session's write after a successful grab; its failure is logged.
  [[maybe_unused]] const bool recorded = recovery_file::write_from_memory();
  return true;
}

// As the session does: the record goes only when every value came back.
void unlock() {
  if (settings::restore()) recovery_file::clear();
}

int zombie_children() {
  int zombies = 0;
  for (const auto& child : brixel::testing::proc::children_of(getpid())) {
    zombies += child.state == 'Z';
  }
  return zombies;
}

// Lets the main context reap what the unlock signalled, as the application's
// loop would, then reports what is left.
void report_children() {
  const gint64 deadline = g_get_monotonic_time() + 5 * G_TIME_SPAN_SECOND;
  while (process::unreaped_child_count() > 0 && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(5000);
  }
  std::printf("unreaped=%zu zombies=%d\n", process::unreaped_child_count(), zombie_children());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "cycle") {
    if (!lock()) return 3;
    unlock();
    report_children();
  } else if (mode == "lock") {
    if (!lock()) {
      std::printf("refused\n");
      return 3;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    run_until_input_ends();
    unlock();
    report_children();
  } else if (mode == "hold") {
    std::printf("holding\n");
    std::fflush(stdout);
    run_until_input_ends();
  } else if (mode == "self-heal") {
    self_heal::self_heal_if_dirty();
  } else if (mode == "table") {
    for (const auto& [schema, key, locked] : settings::kShortcutTable) {
      std::printf("%.*s %.*s %.*s\n", static_cast<int>(schema.size()), schema.data(),
                  static_cast<int>(key.size()), key.data(), static_cast<int>(locked.size()),
                  locked.data());
    }
  } else {
    std::fprintf(stderr, "usage: %s cycle|lock|hold|self-heal|table\n", argv[0]);
    return 2;
  }
  return 0;
}
