#include "lock/record/recovery_file.h"

#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/log_line.h"
#include "lock/record/saved_state.h"

namespace brixel::lock::recovery_file {
namespace {

namespace fs = std::filesystem;
using recovery_record::kMaxRecordBytes;

// --- Writing ----------------------------------------------------------------------

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string error_text(int error) {
  return g_strerror(error);
}

void log_failure(const fs::path& file, const std::string& what, int error) {
  log_line("cannot " + what + " the recovery file " + file.string() + ": " + error_text(error));
}

// The directory entry of the renamed file survives a power cut only once the
// directory itself is synced.
bool sync_directory(const fs::path& final_path) {
  const fs::path dir = final_path.parent_path();
  const std::string name = dir.empty() ? std::string(".") : dir.string();
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    log_failure(final_path, "sync the folder of", errno);
    return false;
  }
  const bool synced = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!synced) log_failure(final_path, "sync the folder of", error);
  return synced;
}

// The bytes reach the disk under the temporary name first; the rename then swaps
// them in whole. Every failure leaves the previous file as it was. The temporary
// file is made new, never opened through whatever stands at its name (a link there
// would have us write through it).
bool replace_file(const fs::path& final_path, std::string_view bytes) {
  const std::string temporary = final_path.string() + ".tmp";
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    log_failure(final_path, "create", errno);
    return false;
  }
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_failure(final_path, "create", errno);
    return false;
  }
  const char* failed = nullptr;
  int error = 0;
  if (!write_all(fd, bytes)) {
    failed = "write";
    error = errno;
  } else if (::fsync(fd) != 0) {
    failed = "sync";
    error = errno;
  }
  if (::close(fd) != 0 && failed == nullptr) {
    failed = "write";
    error = errno;
  }
  if (failed != nullptr) {
    log_failure(final_path, failed, error);
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), final_path.c_str()) != 0) {
    log_failure(final_path, "rename into place", errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return sync_directory(final_path);
}

// The state folder, made 0700 where it is missing. Only the user's own folder, that
// no one else may write to, is used: a record there is never written or obeyed
// otherwise. One an earlier version made readable by others is narrowed to 0700.
// The line saying why not, when not.
std::optional<std::string> safe_state_folder(const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir.parent_path(), error);
  if (error) return "cannot create the folder of the recovery file: " + error.message();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot create the folder of the recovery file: " + error_text(errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return "cannot create the folder of the recovery file: " + error_text(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return "cannot create the folder of the recovery file: " + error_text(ENOTDIR);
  }
  if (st.st_uid != ::getuid()) {
    return "the folder of the recovery file " + dir.string() + " belongs to user " +
           std::to_string(st.st_uid) + ", not to this one; it is not used";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "the folder of the recovery file " + dir.string() +
           " may be written by other users; it is not used until it is made private "
           "(chmod 700)";
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return "cannot make the folder of the recovery file " + dir.string() +
           " private: " + error_text(errno);
  }
  return std::nullopt;
}

// Moves `from` aside under `name` (".2", ".3" ... added while taken), never over
// another file; the name it got.
std::optional<std::string> set_aside(const fs::path& from, const std::string& name) {
  for (int n = 1; n <= 100; ++n) {
    const std::string to = name + (n == 1 ? "" : "." + std::to_string(n));
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return to;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
    // A file system without RENAME_NOREPLACE: a link never replaces either.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return to;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// A new file `name` (or ".2", ...) holding `bytes`; the name it got.
std::optional<std::string> keep_copy(const std::string& name, std::string_view bytes) {
  for (int n = 1; n <= 100; ++n) {
    const std::string to = name + (n == 1 ? "" : "." + std::to_string(n));
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return std::nullopt;
    const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
    ::close(fd);
    if (written) return to;
    ::unlink(to.c_str());
    return std::nullopt;
  }
  return std::nullopt;
}

std::string unreadable_name(const std::string& file) {
  return file + ".unreadable";
}

std::string rejected_name(const std::string& file) {
  return file + ".rejected";
}

}  // namespace

// Moves nothing: setting aside is for whoever holds "dirty.lock" (the folder may be
// narrowed to 0700). Anything but a regular file (a folder, a link) is no record of
// ours; a write replaces it.
Loaded load() {
  Loaded loaded;
  const std::optional<std::string> file = path();
  if (!file) return loaded;
  loaded.file = *file;
  const int fd = ::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return loaded;
    loaded.kind = Loaded::unreadable;
    loaded.why = error_text(errno);
    return loaded;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return loaded;
  }
  if (const std::optional<std::string> unsafe = safe_state_folder(fs::path(*file).parent_path())) {
    ::close(fd);
    loaded.kind = Loaded::unsafe;
    loaded.why = *unsafe;
    return loaded;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      loaded.why = error_text(errno);
      break;
    }
    if (n == 0) break;
    loaded.bytes.append(buffer, static_cast<std::size_t>(n));
    if (loaded.bytes.size() > kMaxRecordBytes) {
      ::close(fd);
      loaded.kind = Loaded::oversized;
      return loaded;
    }
  }
  ::close(fd);
  if (loaded.why.empty()) loaded.state = recovery_record::parse(loaded.bytes, &loaded.ignored);
  loaded.kind = loaded.state ? Loaded::record : Loaded::unreadable;
  return loaded;
}

// "dirty.lock" beside the file, locked exclusively. Another Brixel holds it only
// while it locks (about a second); one that keeps it longer is taken to be locking.
FileLock take_file_lock(int& fd_out, std::chrono::milliseconds patience) {
  fd_out = -1;
  const std::optional<std::string> file = path();
  if (!file) return FileLock::unavailable;
  const fs::path dir = fs::path(*file).parent_path();
  if (safe_state_folder(dir)) return FileLock::unavailable;
  const int fd =
      ::open((dir / "dirty.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return FileLock::unavailable;
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_out = fd;
      return FileLock::taken;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ::close(fd);
      return FileLock::unavailable;  // a file system without locks: go on unguarded
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return FileLock::busy;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Under "dirty.lock": what stands at the record's name, an unreadable or oversized
// file set aside (with its line) and a record from an unsafe folder refused.
Loaded load_for_heal() {
  Loaded loaded = load();
  switch (loaded.kind) {
    case Loaded::unreadable:
      if (const auto aside = set_aside(loaded.file, unreadable_name(loaded.file))) {
        log_line("the recovery file " + loaded.file + " cannot be read" +
                 (loaded.why.empty() ? std::string() : " (" + loaded.why + ")") +
                 "; it is kept as " + *aside +
                 ", and its settings may still be owed: check them, then remove it");
      } else {
        log_line("the recovery file " + loaded.file +
                 " cannot be read, nor set aside: " + error_text(errno));
      }
      break;
    case Loaded::oversized:
      if (const auto aside = set_aside(loaded.file, rejected_name(loaded.file))) {
        log_line("the recovery file " + loaded.file + " is larger than any lock writes (over " +
                 std::to_string(kMaxRecordBytes) + " bytes); it is not obeyed, and is kept as " +
                 *aside);
      } else {
        log_line("the recovery file " + loaded.file + " is larger than any lock writes, and " +
                 "cannot be set aside: " + error_text(errno));
      }
      break;
    case Loaded::unsafe:
      log_line(loaded.why);
      break;
    case Loaded::record:
      for (const std::string& name : loaded.ignored) {
        log_line("ignored the malformed member \"" + name + "\" of the recovery file " +
                 loaded.file);
      }
      break;
    case Loaded::absent:
      break;
  }
  return loaded;
}

// The line for a set-aside unreadable record, each time one is looked at.
bool unreadable_is_owed() {
  const std::optional<std::string> aside = unreadable_record();
  if (!aside) return false;
  log_line("the unreadable recovery file " + *aside +
           " may still hold settings to give back: check them, then remove it");
  return true;
}

std::optional<std::string> keep_rejected(std::string_view bytes) {
  const std::optional<std::string> file = path();
  return file ? keep_copy(rejected_name(*file), bytes) : std::nullopt;
}

std::optional<std::string> unreadable_record() {
  const std::optional<std::string> file = path();
  if (!file) return std::nullopt;
  const fs::path dir = fs::path(*file).parent_path();
  const std::string prefix = fs::path(unreadable_name(*file)).filename().string();
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with(prefix)) return it->path().string();
  }
  return std::nullopt;
}

std::optional<std::string> path() {
  fs::path base;
  // An empty or relative XDG_STATE_HOME is not a state directory (the base
  // directory rules): the default under HOME applies then.
  const char* state_home = std::getenv("XDG_STATE_HOME");
  if (state_home != nullptr && state_home[0] == '/') {
    base = state_home;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = fs::path(home) / ".local/state";
  } else {
    return std::nullopt;
  }
  return (base / "brixel/dirty.json").string();
}

bool write_state(const State& state) {
  const std::optional<std::string> file = path();
  if (!file) {
    log_line("cannot write the recovery file: neither XDG_STATE_HOME nor HOME names a folder");
    return false;
  }
  const fs::path final_path(*file);
  if (const std::optional<std::string> unsafe = safe_state_folder(final_path.parent_path())) {
    // "cannot create the folder of the recovery file: why" names the file too.
    const std::string prefix = "cannot create the folder of the recovery file";
    log_line(unsafe->starts_with(prefix)
                 ? prefix + " " + final_path.string() + unsafe->substr(prefix.size())
                 : *unsafe);
    return false;
  }
  return replace_file(final_path, encode(state));
}

bool write_from_memory() {
  return write_state(saved_state());
}

std::optional<State> read() {
  const Loaded loaded = load();
  if (loaded.kind != Loaded::record) return std::nullopt;
  for (const std::string& name : loaded.ignored) {
    log_line("ignored the malformed member \"" + name + "\" of the recovery file " + loaded.file);
  }
  return loaded.state;
}

void clear() {
  const std::optional<std::string> file = path();
  // A missing file is what a clear wants; any other failure leaves a record behind.
  if (file && ::unlink(file->c_str()) != 0 && errno != ENOENT) {
    log_failure(*file, "remove", errno);
  }
}

}  // namespace brixel::lock::recovery_file
