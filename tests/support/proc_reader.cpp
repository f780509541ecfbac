/*
 * Parses stat files under /proc and reads other per-process entries as raw bytes or link targets.
 * children_of and live_thread_count both walk a directory and hand each entry's stat file to
 * read_stat, which gives nullopt when the text is empty or cut short, so an entry that vanishes in
 * mid-walk is left out. Nothing is cached: each call reads /proc afresh.
 */
#include "proc_reader.h"

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace brixel::testing::proc {
namespace {

namespace fs = std::filesystem;

constexpr unsigned long kExiting = 0x4;  // PF_EXITING

// A process may end while we read it; its files then read as empty.
std::string slurp(const fs::path& file) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr)) return {};
  std::string bytes(contents, length);
  g_free(contents);
  return bytes;
}

std::string proc_path(pid_t pid, const std::string& leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

}  // namespace

std::optional<Stat> read_stat(const std::string& stat_path) {
  const std::string text = slurp(stat_path);
  const auto name_start = text.find('(');
  // A command name may itself hold spaces and parentheses, so the last ')' ends it: "12 (a) b) S
  // 1" gives the name "a) b".
  const auto name_end = text.rfind(')');
  if (name_start == std::string::npos || name_end == std::string::npos) return std::nullopt;
  Stat stat;
  stat.pid = static_cast<pid_t>(std::atol(text.c_str()));
  stat.name = text.substr(name_start + 1, name_end - name_start - 1);
  // After the name: state, parent, group, session, tty, tty group, flags.
  std::istringstream fields(text.substr(name_end + 1));
  long parent = 0, skipped = 0;
  // Group, session, tty and tty group all land in skipped. It is signed because the tty group is
  // -1 for a process without a terminal.
  fields >> stat.state >> parent >> skipped >> skipped >> skipped >> skipped >> stat.flags;
  if (!fields) return std::nullopt;
  stat.parent = static_cast<pid_t>(parent);
  return stat;
}

std::vector<Stat> children_of(pid_t parent) {
  std::vector<Stat> children;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !g_ascii_isdigit(name[0])) continue;  // not a process
    const std::optional<Stat> stat = read_stat(entry.path() / "stat");
    if (stat && stat->parent == parent) children.push_back(*stat);
  }
  return children;
}

std::size_t live_thread_count() {
  std::size_t live = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    const std::optional<Stat> stat = read_stat(task.path() / "stat");
    // Adds 1 only when the stat could be read and the exiting bit is clear; a thread that ended
    // since the listing adds 0.
    live += stat && (stat->flags & kExiting) == 0;
  }
  return live;
}

std::string read(pid_t pid, const std::string& leaf) {
  return slurp(proc_path(pid, leaf));
}

std::string link_target(pid_t pid, const std::string& leaf) {
  gchar* target = g_file_read_link(proc_path(pid, leaf).c_str(), nullptr);
  std::string result = target != nullptr ? target : "";
  g_free(target);
  return result;
}

}  // namespace brixel::testing::proc
