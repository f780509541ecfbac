#pragma once
// Running external programs for the lock: found on PATH, each argument separate,
// never through a shell. Children get their three standard streams and no other
// descriptor: the libraries in this process, and whoever started it, may hold some
// that are not close-on-exec, and a child that outlives us (the power-key
// inhibitor) must not keep any of them open. posix_spawn closes them in the child
// and starts it without copying this large process; GLib reaps the background ones.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brixel::lock::process {

// How long one settings program may run before it is killed and counts as failed.
// A `gsettings` call ends within some tens of milliseconds, a few hundred on a
// loaded machine; one that waits for a stopped dconf service gives up only after
// D-Bus's own 25 s, and one that hangs never does.
inline constexpr std::chrono::milliseconds kSettingsDeadline{8000};

// How a waited-for program ended, or why it could not start.
struct Outcome {
  std::optional<int> wait_status;  // as from waitpid; absent when it never started
  std::string error;               // why it did not start
  bool timed_out = false;          // killed at its deadline
  // Started and exited normally with status 0, within its deadline.
  bool success() const;
  // Debugging form for log lines: "exit status: 0", "signal: 9", "Err(...)",
  // "killed after 8000 ms".
  std::string describe() const;
};

// Any thread. Standard streams inherited; waits for the end.
Outcome run(const std::vector<std::string>& argv);

// Any thread. As `run`, but waits at most `limit`: the program then ends, with
// whatever it started (it runs in a process group of its own), and the outcome
// says it timed out.
Outcome run_within(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Any thread. Standard input inherited, output and error discarded; waits.
Outcome run_discarding_output(const std::vector<std::string>& argv);

// Any thread. Standard input from /dev/null, output and error captured; waits.
// The captured output when the program exited with status 0. With a `limit`, a
// program still running then is killed as `run_within` does, and gives none.
std::optional<std::string> read_output(
    const std::vector<std::string>& argv,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Any thread. Starts a program with all three standard streams on /dev/null and
// does not wait for it. The child stays unreaped (so its pid cannot be reused) until
// the default main context sees it exit and reaps it there.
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

// Any thread. True while `pid` is a background child of ours that has not been
// reaped yet; only then may it be signalled.
bool is_unreaped_child(pid_t pid);

// Any thread. Asks our background child `pid` to end, as `terminate` does, while it
// is surely not reaped yet (the main context reaps it only after this); false, and
// nothing sent, when it is not such a child (any more).
bool terminate_unreaped_child(pid_t pid);

// Any thread. After signalling a child: the main-context watch reaps it when it
// ends; without a watch (a kernel without pidfds) it is reaped here, waiting up to
// two seconds for it to end.
void collect_unwatched(pid_t pid);

// Any thread. Background children not reaped yet.
std::size_t unreaped_child_count();

}  // namespace brixel::lock::process
