/*
 * Answers questions about another process from its directory under /proc, read afresh at each call
 * with no state kept between calls. The public functions build their paths with proc_path and turn
 * a failed read into a plain false or empty result.
 */
#include "lock/process/proc_files.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string_view>

#include "common/glib_ptr.h"
#include "common/read_file.h"

namespace brixel::lock::process {
namespace {

std::string proc_path(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Device and inode together identify a file, so differing paths can match; stat follows the exe
// link to the binary itself.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::optional<std::string> executable_name(pid_t pid) {
  GCharPtr target(g_file_read_link(proc_path(pid, "exe").c_str(), nullptr));
  if (!target) return std::nullopt;
  std::string path = target.get();
  // A replaced or removed binary still runs; the kernel marks its old path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  GCharPtr base(g_path_get_basename(path.c_str()));
  return std::string(base.get());
}

}  // namespace

bool owned_by_this_user(pid_t pid) {
  const std::optional<std::string> status = read_whole_file(proc_path(pid, "status"));
  if (!status) return false;
  std::istringstream lines(*status);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    long real_uid = -1;
    // The first number is the real uid, and >> skips the tab before it: "Uid:\t1000\t0" gives
    // 1000.
    fields >> real_uid;
    return fields && real_uid == static_cast<long>(getuid());
  }
  return false;
}

bool runs_brixel_executable(pid_t pid) {
  if (same_file(proc_path(pid, "exe"), "/proc/self/exe")) return true;
  // Reached when the files differ or cannot be compared; the name alone then decides.
  const std::optional<std::string> name = executable_name(pid);
  return name && name->starts_with("brixel");
}

std::vector<std::string> command_line(pid_t pid) {
  std::vector<std::string> args;
  const std::optional<std::string> raw = read_whole_file(proc_path(pid, "cmdline"));
  if (!raw) return args;
  std::size_t start = 0;
  // Empty arguments are kept: "ls\0\0-l\0" gives "ls", "" and "-l", then start reaches 7, the
  // size, and the loop ends.
  while (start < raw->size()) {
    std::size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    args.emplace_back(raw->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace brixel::lock::process
