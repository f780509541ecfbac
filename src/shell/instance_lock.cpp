/*
 * Guards against a second running instance with a non-blocking exclusive flock on a file that
 * holds the owner's process id as text. The kernel lock alone decides the outcome; the id only
 * reports who holds it, so a file left behind by an ended process blocks nothing. Only the process
 * that got the lock writes its id.
 */
#include "shell/instance_lock.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "lock/record/recovery_file.h"

namespace brixel::shell {
namespace {

namespace fs = std::filesystem;

// An unset, empty or relative XDG_RUNTIME_DIR falls through to the recovery file's directory.
std::optional<fs::path> lock_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/')
    return fs::path(runtime) / "brixel" / "instance.lock";
  const std::optional<std::string> recovery_file = lock::recovery_file::path();
  if (!recovery_file) return std::nullopt;
  return fs::path(*recovery_file).parent_path() / "instance.lock";
}

pid_t read_holder(int fd) {
  char text[32] = {};
  // One byte less than the zeroed buffer keeps the text terminated for strtol: "4242\n" gives
  // 4242, an empty file 0.
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  const long value = std::strtol(text, nullptr, 10);
  return value > 0 ? static_cast<pid_t>(value) : 0;
}

void write_holder(int fd) {
  const std::string text = std::to_string(getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
  }
}

}  // namespace

InstanceLock take_instance_lock() {
  const std::optional<fs::path> file = lock_path();
  if (!file) return {InstanceLock::Outcome::unguarded, {}};
  std::error_code ignored;
  fs::create_directories(file->parent_path(), ignored);
  // Close-on-exec: a child that outlived us must not keep the lock.
  const int fd = ::open(file->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {InstanceLock::Outcome::unguarded, file->string()};
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // Kept before the pread and close below, which may overwrite errno.
    const bool elsewhere = errno == EWOULDBLOCK;
    const pid_t holder = elsewhere ? read_holder(fd) : 0;
    ::close(fd);
    return {elsewhere ? InstanceLock::Outcome::held_elsewhere : InstanceLock::Outcome::unguarded,
            file->string(), holder};
  }
  write_holder(fd);
  // The descriptor stays open, and the lock held, until the process ends.
  return {InstanceLock::Outcome::held, file->string()};
}

}  // namespace brixel::shell
