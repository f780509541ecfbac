#pragma once
// What /proc tells a test about processes and threads. Any thread; everything
// reads as empty or absent when /proc cannot say (the process is gone).
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace brixel::testing::proc {

// The fields of a /proc/<pid>/stat line the tests look at.
struct Stat {
  pid_t pid = 0;
  std::string name;  // the command name, between the parentheses
  char state = 0;    // 'R', 'S', 'Z', ...
  pid_t parent = 0;
  unsigned long flags = 0;
};

// One stat file: /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat.
std::optional<Stat> read_stat(const std::string& stat_path);

// Every process whose parent is `parent`, zombies included.
std::vector<Stat> children_of(pid_t parent);

// Threads of this process that are not on their way out: a joined thread may
// linger in /proc for a moment while the kernel finishes its exit, already
// marked PF_EXITING.
std::size_t live_thread_count();

// The bytes of /proc/<pid>/<leaf> ("cmdline", "environ", ...).
std::string read(pid_t pid, const std::string& leaf);

// Where the link /proc/<pid>/<leaf> points ("exe", "fd/0", ...).
std::string link_target(pid_t pid, const std::string& leaf);

}  // namespace brixel::testing::proc
