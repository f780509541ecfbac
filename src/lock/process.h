#pragma once
// Running external programs for the lock: found on PATH, each argument separate,
// never through a shell. Children get their three standard streams and no other
// descriptor: the libraries in this process, and whoever started it, may hold some
// that are not close-on-exec, and a child that outlives us (the power-key
// inhibitor) must not keep any of them open. posix_spawn closes them in the child
// and starts it without copying this large process; GLib reaps the background ones.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace brixel::lock::process {

// How a waited-for program ended, or why it could not start.
struct Outcome {
  std::optional<int> wait_status;  // as from waitpid; absent when it never started
  std::string error;               // why it did not start
  // Started and exited normally with status 0.
  bool success() const;
  // Debugging form for log lines: "exit status: 0", "signal: 9", "Err(...)".
  std::string describe() const;
};

// Any thread. Standard streams inherited; waits for the end.
Outcome run(const std::vector<std::string>& argv);

// Any thread. Standard input inherited, output and error discarded; waits.
Outcome run_discarding_output(const std::vector<std::string>& argv);

// Any thread. Standard input from /dev/null, output and error captured; waits.
// The captured output when the program exited with status 0.
std::optional<std::string> read_output(const std::vector<std::string>& argv);

// Reads that need not wait for each other: each command added is run through
// `read_output` on one of a few threads of its own, while the caller goes on (with
// writes, which stay one at a time on its own thread). Owned by one thread.
class ConcurrentReads {
 public:
  // Up to `readers` commands run at once; 0 picks one per core, at least two.
  explicit ConcurrentReads(std::size_t readers = 0);
  ~ConcurrentReads();  // waits for what is running
  ConcurrentReads(const ConcurrentReads&) = delete;
  ConcurrentReads& operator=(const ConcurrentReads&) = delete;

  // Starts as soon as a reader is free; returns its index in `results`.
  std::size_t add(std::vector<std::string> argv);
  // Waits for every command added; what each printed, as `read_output` gives it.
  std::vector<std::optional<std::string>> results();

 private:
  void work();

  std::size_t readers_;
  std::mutex mutex_;
  std::condition_variable more_;
  std::deque<std::size_t> waiting_;
  std::vector<std::vector<std::string>> commands_;
  std::vector<std::optional<std::string>> printed_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

// Main thread only. Starts a program with all three standard streams on /dev/null
// and does not wait for it. The child stays unreaped (so its pid cannot be
// reused) until the default main context sees it exit and reaps it there.
// Returns its pid, or the error that kept it from starting.
std::variant<pid_t, std::string> start_background(const std::vector<std::string>& argv);

// Any thread. Starts a program whose standard input is `input`, output on /dev/null
// and error inherited, and does not wait for it; the caller reaps it (`wait_within`).
std::variant<pid_t, std::string> start_with_input(const std::vector<std::string>& argv, int input);

// Any thread. Reaps our child `pid` once it has ended, waiting up to `ms` for that;
// true when it is reaped (or was not ours to reap).
bool wait_within(pid_t pid, int ms);

// Any thread. Asks `pid` to end through `kill PID` and, when no `kill` can be
// run, sends it SIGTERM directly: left alone, a process we meant to end (the
// power-key inhibitor) would go on for as long as it lives.
void terminate(pid_t pid);

// Main thread only. True while `pid` is a background child of ours that has not
// been reaped yet; only then may it be signalled.
bool is_unreaped_child(pid_t pid);

// Main thread only. After signalling a child: the main-context watch reaps it
// when it ends; without a watch (a kernel without pidfds) it is reaped here,
// waiting up to two seconds for it to end.
void collect_unwatched(pid_t pid);

// Main thread only. Background children not reaped yet.
std::size_t unreaped_child_count();

// Any thread. What /proc says about another process; all false / empty when it
// cannot be read (gone, a zombie, another user's and hidden).
bool owned_by_this_user(pid_t pid);
// Its executable is this program's, or one whose file name starts with "brixel".
bool runs_brixel_executable(pid_t pid);
// Its command line, one element per argument.
std::vector<std::string> command_line(pid_t pid);

}  // namespace brixel::lock::process
