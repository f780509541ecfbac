// A gsettings for the kill-at-every-call tests, put first on the locker's PATH. It
// numbers every call (one counter shared by all the calls of one home), logs it as
// "N ARGS...", runs the real gsettings, and SIGKILLs its caller right after call
// KILL_AT_CALL. With LOSE_KEY="SCHEMA KEY" it drops the writes of that key that do
// not come from the real program (call numbers up to LOSE_UNTIL), as a store that
// loses a write would.
//
// A shell script did the same, but its own processes (sh, flock, cat) cost more than
// the gsettings it wraps, and the test makes tens of thousands of calls.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr const char* kRealGsettings = "/usr/bin/gsettings";

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

// The next call number, taken and logged under the counter's lock so that calls
// running side by side get numbers of their own.
long take_call_number(const std::string& counter, int argc, char** argv) {
  const int lock =
      open((counter + ".lock").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    std::perror("killing-gsettings: counter lock");
    std::exit(70);
  }
  long n = 0;
  if (std::ifstream in(counter); in) in >> n;
  ++n;
  std::ofstream(counter, std::ios::trunc) << n << '\n';
  std::ofstream log(counter + ".log", std::ios::app);
  log << n;
  for (int i = 1; i < argc; ++i) log << ' ' << argv[i];
  log << '\n';
  log.close();
  close(lock);  // releases the lock
  return n;
}

std::string parent_command() {
  std::ifstream comm("/proc/" + std::to_string(getppid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

bool loses_this_write(long n, int argc, char** argv) {
  const std::string lose_key = env_or("LOSE_KEY", "");
  if (lose_key.empty() || argc < 4 || std::string(argv[1]) != "set") return false;
  if (std::string(argv[2]) + " " + argv[3] != lose_key) return false;
  return n <= std::atol(env_or("LOSE_UNTIL", "0").c_str()) && parent_command() != "brixel";
}

// The real gsettings' exit status, as a shell reports it (128 + signal).
int run_real_gsettings(char** argv) {
  const pid_t child = fork();
  if (child < 0) return 71;
  if (child == 0) {
    argv[0] = const_cast<char*>(kRealGsettings);
    execv(kRealGsettings, argv);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 71;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  const long n = take_call_number(env_or("KILL_COUNTER_FILE", "calls"), argc, argv);
  const int status = loses_this_write(n, argc, argv) ? 0 : run_real_gsettings(argv);
  if (n == std::atol(env_or("KILL_AT_CALL", "0").c_str())) kill(getppid(), SIGKILL);
  return status;
}
