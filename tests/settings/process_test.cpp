// Running programs: the three ways, reaping of background children, and what
// /proc tells about other processes.
#include "lock/process/process.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <variant>

#include "test_support.h"

namespace brixel::lock {
namespace {

using testing::Child;
using testing::Scratch;

std::string link_of(pid_t pid, int fd) {
  return brixel::testing::proc::link_target(pid, "fd/" + std::to_string(fd));
}

TEST(Outcome, DescribesHowTheProgramEnded) {
  EXPECT_EQ(process::run({"true"}).describe(), "exit status: 0");
  EXPECT_TRUE(process::run({"true"}).success());
  EXPECT_EQ(process::run({"sh", "-c", "exit 3"}).describe(), "exit status: 3");
  EXPECT_FALSE(process::run({"sh", "-c", "exit 3"}).success());
  const process::Outcome killed = process::run({"sh", "-c", "kill -9 $$"});
  EXPECT_EQ(killed.describe(), "signal: 9");
  EXPECT_FALSE(killed.success());
  const process::Outcome missing = process::run({"brixel-no-such-program"});
  EXPECT_EQ(missing.describe(),
            "Err(Failed to spawn child process “brixel-no-such-program” (No such file or "
            "directory))");
  EXPECT_FALSE(missing.success());
}

TEST(ReadOutput, GivesTheProgramNoInputAndKeepsItsErrorsFromOurs) {
  ::testing::internal::CaptureStderr();
  const auto out = process::read_output(
      {"sh", "-c", "readlink /proc/self/fd/0; echo 'not for our stderr' >&2; printf 'a  b'"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(out, std::optional<std::string>("/dev/null\na  b"));
  EXPECT_EQ(process::read_output({"sh", "-c", "echo x; exit 1"}), std::nullopt);
  EXPECT_EQ(process::read_output({"brixel-no-such-program"}), std::nullopt);
  EXPECT_EQ(process::read_output({"printf", "%s|%s|", "one arg", ""}), "one arg||");
}

TEST(RunDiscardingOutput, DropsOutputAndError) {
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(process::run_discarding_output({"sh", "-c", "echo out; echo err >&2"}).success());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Background, RunsOnNullStreamsAndIsReapedOnTheMainContext) {
  const auto started = process::start_background({"sleep", "30"});
  ASSERT_TRUE(std::holds_alternative<pid_t>(started));
  const pid_t pid = std::get<pid_t>(started);
  for (int fd : {0, 1, 2}) EXPECT_EQ(link_of(pid, fd), "/dev/null") << fd;
  EXPECT_TRUE(process::is_unreaped_child(pid));

  const auto quick = process::start_background({"true"});
  ASSERT_TRUE(std::holds_alternative<pid_t>(quick));
  const pid_t quick_pid = std::get<pid_t>(quick);
  g_usleep(100000);
  EXPECT_TRUE(process::is_unreaped_child(quick_pid)) << "not reaped behind the main thread";

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const gint64 deadline = g_get_monotonic_time() + 5 * G_TIME_SPAN_SECOND;
  while (process::unreaped_child_count() > 0 && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(5000);
  }
  EXPECT_FALSE(process::is_unreaped_child(pid));
  EXPECT_FALSE(process::is_unreaped_child(quick_pid));
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
  EXPECT_EQ(waitpid(quick_pid, nullptr, WNOHANG), -1) << "already reaped";

  const auto missing = process::start_background({"brixel-no-such-program"});
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_EQ(std::get<std::string>(missing),
            "Failed to spawn child process “brixel-no-such-program” (No such file or "
            "directory)");
}

// As the settings thread starts the power-key inhibitor: from a thread of its own,
// reaped on the main context all the same, and signalled only while not yet reaped.
TEST(Background, StartedOnAnotherThreadIsReapedOnTheMainContextAndSignalledOnlyUnreaped) {
  std::variant<pid_t, std::string> started;
  std::thread([&] { started = process::start_background({"sleep", "30"}); }).join();
  ASSERT_TRUE(std::holds_alternative<pid_t>(started));
  const pid_t pid = std::get<pid_t>(started);
  EXPECT_TRUE(process::is_unreaped_child(pid));

  bool signalled = false;
  std::thread([&] { signalled = process::terminate_unreaped_child(pid); }).join();
  EXPECT_TRUE(signalled);
  const gint64 deadline = g_get_monotonic_time() + 5 * G_TIME_SPAN_SECOND;
  while (process::is_unreaped_child(pid) && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(5000);
  }
  EXPECT_FALSE(process::is_unreaped_child(pid));
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
  // Reaped, its pid may name another process by now: it is never signalled again.
  EXPECT_FALSE(process::terminate_unreaped_child(pid));
}

// Lists the descriptors it holds (the listing's own one has closed by the time it
// is checked) into the file named by its argument, or on standard output. The file
// appears whole (written aside, then renamed), so a reader never sees it half done.
constexpr const char* kListDescriptors =
    "import os, sys\n"
    "fds = sorted(int(f) for f in os.listdir('/proc/self/fd') if os.path.exists('/proc/self/fd/' + "
    "f))\n"
    "if len(sys.argv) > 1:\n"
    "    with open(sys.argv[1] + '.part', 'w') as out: out.write(repr(fds))\n"
    "    os.rename(sys.argv[1] + '.part', sys.argv[1])\n"
    "else:\n"
    "    sys.stdout.write(repr(fds))\n";

TEST(Spawning, ChildrenGetOnlyTheirStandardStreams) {
  // Descriptors a library or whoever started us left without close-on-exec.
  const int leaked_file = ::open("/dev/null", O_RDONLY);
  int leaked_pipe[2];
  ASSERT_GE(leaked_file, 3);
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  char dir_template[] = "/tmp/brixel-fds-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const auto listed = [](const std::string& file) {
    gchar* text = nullptr;
    const gint64 deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
    while (!g_file_get_contents(file.c_str(), &text, nullptr, nullptr) &&
           g_get_monotonic_time() < deadline) {
      g_usleep(20000);
    }
    std::string result = text ? text : "";
    g_free(text);
    return result;
  };
  const std::vector<std::string> python = {"python3", "-S", "-c", kListDescriptors};
  auto with_file = [&](const std::string& name) {
    std::vector<std::string> argv = python;
    argv.push_back(dir + "/" + name);
    return argv;
  };

  EXPECT_EQ(process::read_output(python), "[0, 1, 2]");
  ASSERT_TRUE(process::run(with_file("run")).success());
  EXPECT_EQ(listed(dir + "/run"), "[0, 1, 2]");
  ASSERT_TRUE(process::run_discarding_output(with_file("discarding")).success());
  EXPECT_EQ(listed(dir + "/discarding"), "[0, 1, 2]");
  const auto background = process::start_background(with_file("background"));
  ASSERT_TRUE(std::holds_alternative<pid_t>(background));
  EXPECT_EQ(listed(dir + "/background"), "[0, 1, 2]");
  // Written before it ends; its reaping is the main context's (tested above).
  const gint64 reap_deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
  while (process::unreaped_child_count() > 0 && g_get_monotonic_time() < reap_deadline) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(5000);
  }

  ::close(leaked_file);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);
  for (const char* name : {"run", "discarding", "background"}) ::unlink((dir + "/" + name).c_str());
  ::rmdir(dir.c_str());
}

TEST(ProcessIdentity, TellsBrixelsAndUsersApart) {
  Child sleeper({"sleep", "600"});
  sleeper.wait_until_running("sleep");
  Child driver({BRIXEL_SETTINGS_DRIVER, "hold"}, /*pipe_stdin=*/true);
  driver.wait_until_running("hold");
  Child strangers({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "600"});
  strangers.wait_until_program("sleep");
  const std::uint32_t ended = testing::pid_of_ended_process();

  EXPECT_TRUE(process::runs_brixel_executable(getpid()));      // the same executable
  EXPECT_TRUE(process::runs_brixel_executable(driver.pid()));  // named brixel-…
  EXPECT_FALSE(process::runs_brixel_executable(sleeper.pid()));
  EXPECT_FALSE(process::runs_brixel_executable(static_cast<pid_t>(ended)));

  EXPECT_TRUE(process::owned_by_this_user(getpid()));
  EXPECT_TRUE(process::owned_by_this_user(sleeper.pid()));
  EXPECT_FALSE(process::owned_by_this_user(strangers.pid()));
  EXPECT_FALSE(process::owned_by_this_user(static_cast<pid_t>(ended)));

  EXPECT_EQ(process::command_line(sleeper.pid()), (std::vector<std::string>{"sleep", "600"}));
  EXPECT_TRUE(process::command_line(static_cast<pid_t>(ended)).empty());
}

// The reads run at once, each answer in its own place.
// A program past its deadline ends, with whatever it started, and counts as failed;
// one that ends in time is not held up by a child of its own that keeps its output.
TEST(Deadline, APastItsDeadlineProgramIsKilledWithItsChildren) {
  Scratch scratch;
  const std::string pid_file = (scratch.root() / "grandchild").string();
  const std::string hang = "sleep 600 & echo $! > '" + pid_file + "'; echo started; wait";
  const auto limit = std::chrono::milliseconds(300);
  const auto before = std::chrono::steady_clock::now();
  const process::Outcome ran = process::run_within({"sh", "-c", hang}, limit);
  EXPECT_GE(std::chrono::steady_clock::now() - before, limit);
  EXPECT_TRUE(ran.timed_out);
  EXPECT_FALSE(ran.success());
  EXPECT_EQ(ran.describe(), "killed after 300 ms");
  const pid_t grandchild = std::stoi(testing::slurp(pid_file));
  // Killed with its group (a zombie until init reaps it).
  const auto gone = [&] {
    const auto stat =
        brixel::testing::proc::read_stat("/proc/" + std::to_string(grandchild) + "/stat");
    return !stat || stat->state == 'Z';
  };
  const gint64 until = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
  while (!gone() && g_get_monotonic_time() < until) g_usleep(10000);
  EXPECT_TRUE(gone());

  EXPECT_EQ(process::read_output({"sh", "-c", hang}, limit), std::nullopt);
  EXPECT_TRUE(process::run_within({"true"}, limit).success());
  // What it left holding its output is ended at the deadline too.
  EXPECT_EQ(process::read_output({"sh", "-c", "(sleep 600 &); printf done"}, limit), "done");

  process::ConcurrentReads reads(2, limit);
  const std::size_t hung = reads.add({"sh", "-c", "exec sleep 600"});
  const std::size_t quick = reads.add({"printf", "x"});
  const auto printed = reads.results();
  EXPECT_EQ(printed[hung], std::nullopt);
  EXPECT_EQ(printed[quick], "x");
}

TEST(ConcurrentReads, RunsAtOnceAndKeepsEachAnswerInItsPlace) {
  Scratch scratch;
  // Each read waits until all four have started, so they pass only when they run
  // together (one at a time would wait forever; the timeout ends that).
  const std::string started = (scratch.root() / "started").string();
  scratch.stand_in("slow-read", "#!/bin/sh\necho x >> '" + started +
                                    "'\nfor i in $(seq 500); do [ $(wc -l < '" + started +
                                    "') -ge 4 ] && break; sleep 0.01; done\n"
                                    "[ \"$1\" = fail ] && exit 1\nprintf '%s' \"$1\"\n");
  process::ConcurrentReads reads(4);
  std::vector<std::size_t> at;
  for (const char* word : {"a", "fail", "c", "d"}) at.push_back(reads.add({"slow-read", word}));
  const auto results = reads.results();
  EXPECT_EQ(results, (std::vector<std::optional<std::string>>{"a", std::nullopt, "c", "d"}));
  EXPECT_EQ(at, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(testing::lines_of(testing::slurp(started)).size(), 4u);
}

// A program that cannot start fails the test, and its destructor signals nobody:
// pid 0 would be this whole process group, the test runner included.
TEST(TestSupport, AChildThatCannotStartFailsTheTestAndSignalsNobody) {
  struct sigaction old_action {};
  struct sigaction count {};
  static int terms = 0;
  count.sa_handler = [](int) { ++terms; };
  sigaction(SIGTERM, &count, &old_action);
  EXPECT_NONFATAL_FAILURE(
      {
        Child missing({"/nonexistent/brixel-no-such-program"});
        EXPECT_FALSE(missing.started());
        EXPECT_FALSE(missing.ended_within(10));
      },
      "cannot start /nonexistent/brixel-no-such-program");
  sigaction(SIGTERM, &old_action, nullptr);
  EXPECT_EQ(terms, 0);
}

}  // namespace
}  // namespace brixel::lock
