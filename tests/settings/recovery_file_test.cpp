// The crash-recovery file: where it lives, what the writer emits, what the reader
// accepts, and what self-heal does with it, against real processes.
#include "lock/record/recovery_file.h"
#include "lock/session/self_heal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>

#include "lock/settings/desktop_settings.h"
#include "test_support.h"

namespace brixel::lock {
namespace {

using recovery_file::State;
using testing::Child;
using testing::Scratch;
using testing::slurp;
using testing::spit;

// Saves XDG_STATE_HOME and HOME when built and puts both back when destroyed, so a test may set or
// unset them freely and later tests in the process are not affected. The tests below declare it
// before Scratch, so it is destroyed after it and has the last word on both variables.
class EnvironmentGuard {
 public:
  EnvironmentGuard() {
    for (const char* name : {"XDG_STATE_HOME", "HOME"}) {
      // getenv returns a pointer into the environment, which a later setenv may overwrite, so the
      // text is copied into a string. A null pointer becomes nullopt, which keeps "unset" apart
      // from "set to an empty text".
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~EnvironmentGuard() {
    // A variable that was unset must be unset again: setting it to "" instead would leave the
    // process with an environment it did not start with.
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // Pairs of a variable's name and its value at construction; nullopt means the variable did not
  // exist then.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets the variable, or removes it when the value is nullopt. An empty string is a value like any
// other and leaves the variable set but empty, a difference the tables below rely on.
void set_environment(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

TEST(StatePath, FollowsTheEnvironmentAtEveryCall) {
  EnvironmentGuard guard;
  struct Case {
    // For the two inputs nullopt means the variable is unset; for the expected result it means
    // there is no path at all.
    std::optional<std::string> state_home, home, expected;
  };
  // The second row shows that a trailing slash adds no second one and that HOME is not needed
  // beside an absolute state home. An empty HOME counts as no HOME: with "rel" and "" neither
  // variable yields a folder, so the answer is nullopt and not a path under the root.
  const Case cases[] = {
      {"/x/state", "/h", "/x/state/brixel/dirty.json"},
      {"/x/state/", std::nullopt, "/x/state/brixel/dirty.json"},
      // Only an absolute path is a state directory; else the default applies.
      {"", "/h", "/h/.local/state/brixel/dirty.json"},
      {"rel", "/h", "/h/.local/state/brixel/dirty.json"},
      {"", std::nullopt, std::nullopt},
      {"rel", "", std::nullopt},
      {std::nullopt, "/h", "/h/.local/state/brixel/dirty.json"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  // The rows share one process, so a path worked out once and remembered would fail from the third
  // row on, where the expected folder changes from /x/state to /h/.local/state.
  for (const Case& c : cases) {
    set_environment("XDG_STATE_HOME", c.state_home);
    set_environment("HOME", c.home);
    EXPECT_EQ(recovery_file::path(), c.expected)
        << "XDG_STATE_HOME=" << c.state_home.value_or("(unset)")
        << " HOME=" << c.home.value_or("(unset)");
  }
}

TEST(StatePath, AnEmptyOrRelativeStateHomeWritesUnderHome) {
  EnvironmentGuard guard;
  Scratch scratch;
  const auto old_cwd = std::filesystem::current_path();
  // Moves into the scratch folder so that a relative state home, if it were wrongly used, would
  // create its folders at places the last two checks can look at.
  std::filesystem::current_path(scratch.root());
  setenv("HOME", (scratch.root() / "home").c_str(), 1);
  const std::filesystem::path under_home =
      scratch.root() / "home" / ".local" / "state" / "brixel" / "dirty.json";
  // Both values must lead to the same file. It is cleared at the end of each round, so finding it
  // in the second round proves the second write and not a leftover of the first.
  for (const char* state_home : {"", "state"}) {
    setenv("XDG_STATE_HOME", state_home, 1);
    const bool written = recovery_file::write_from_memory();
    EXPECT_TRUE(written && std::filesystem::exists(under_home)) << state_home;
    EXPECT_TRUE(recovery_file::read().has_value()) << state_home;
    recovery_file::clear();
    EXPECT_FALSE(std::filesystem::exists(under_home)) << state_home;
  }
  // The working folder belongs to the whole process, so it must go back before the test ends or
  // later tests would start inside the scratch folder.
  std::filesystem::current_path(old_cwd);
  // These are the two places a relative path would have led to: an empty state home would give
  // "brixel" in the working folder, and "state" would give "state/brixel".
  EXPECT_FALSE(std::filesystem::exists(scratch.root() / "brixel"));
  EXPECT_FALSE(std::filesystem::exists(scratch.root() / "state" / "brixel"));
}

TEST(StatePath, WithoutStateHomeOrHomeNothingIsWrittenReadOrRemoved) {
  EnvironmentGuard guard;
  Scratch scratch;
  // A well-formed record with pid 0, which a heal would take up and report if it found it. Its
  // survival and the silence of the heal further down show that none of the calls reached it.
  spit(scratch.state_file(), R"({"pid":0,"shortcuts":[]})");
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(scratch.root());
  unsetenv("XDG_STATE_HOME");
  unsetenv("HOME");
  ::testing::internal::CaptureStderr();
  // Having no folder is an ordinary false for the caller, but it is said on stderr, since a lock
  // would otherwise go ahead without a record.
  EXPECT_FALSE(recovery_file::write_from_memory());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Brixel] cannot write the recovery file: neither XDG_STATE_HOME nor HOME names a "
            "folder\n");
  EXPECT_FALSE(recovery_file::read().has_value());
  recovery_file::clear();
  ::testing::internal::CaptureStderr();
  // Unlike the writer, the heal says nothing when there is no path: with nowhere for a record to
  // be, there is nothing to give back.
  self_heal::self_heal_if_dirty();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::filesystem::current_path(old_cwd);
  // The surviving file shows that clear() removed nothing. The next two checks show that the
  // writer did not fall back to the working folder, neither directly nor through a relative
  // ".local".
  EXPECT_TRUE(std::filesystem::exists(scratch.state_file()));
  EXPECT_FALSE(std::filesystem::exists(scratch.root() / "brixel"));
  EXPECT_FALSE(std::filesystem::exists(scratch.root() / ".local"));
}

TEST(StateWriter, EmitsCompactUtf8InMemberOrder) {
  Scratch scratch;
  // write_from_memory() takes its values from these process-wide variables, so the test fills them
  // by hand in place of a real lock.
  SAVED_XKB_OPTIONS.value = "['compose:ralt', 'caps:none']";
  SAVED_OVERLAY_KEY.value = "'é\"\\\n\x01'";
  // An empty optional is written as null and not left out, as the expected text shows for
  // power_button_action.
  SAVED_POWER_BUTTON_ACTION.value.reset();
  SAVED_SHORTCUTS.value = {{"org.gnome.shell.keybindings", "toggle-overview", "['<Super>ß']"},
                           {"org.gnome.mutter.keybindings", "switch-monitor", "@as []"}};
  // The largest 32-bit unsigned value: passing it through a signed type on the way to the file
  // would print -1.
  INHIBIT_PID.value = 4294967295u;
  SAVED_ACCESSIBILITY.value = {{"org.gnome.desktop.a11y.keyboard", "mousekeys-enable", "true"}};
  // In decimal 0x13b1 is 4096 + 768 + 177 = 5041, the number expected in the file.
  SAVED_XKB_CONTROLS.value = 0x13b1u;
  KDE_HOLDS.value = {"global_shortcuts_blocked", "kwin_focus_script"};
  ASSERT_TRUE(recovery_file::write_from_memory());
  // Compared byte for byte, so the order of members, the absence of spaces and the raw UTF-8 are
  // all fixed here. Lists such as defaults and given_back, which are empty in this run, do not
  // appear at all, while the null power button does.
  const std::string expected =
      "{\"pid\":" + std::to_string(getpid()) +
      ",\"xkb_options\":\"['compose:ralt', 'caps:none']\""
      ",\"overlay_key\":\"'é\\\"\\\\\\n\\u0001'\""
      ",\"power_button_action\":null"
      ",\"shortcuts\":[{\"schema\":\"org.gnome.shell.keybindings\",\"key\":\"toggle-overview\","
      "\"value\":\"['<Super>ß']\"},{\"schema\":\"org.gnome.mutter.keybindings\","
      "\"key\":\"switch-monitor\",\"value\":\"@as []\"}]"
      ",\"inhibit_pid\":4294967295"
      ",\"accessibility\":[{\"schema\":\"org.gnome.desktop.a11y.keyboard\","
      "\"key\":\"mousekeys-enable\",\"value\":\"true\"}]"
      ",\"xkb_controls\":5041"
      ",\"kde_holds\":[\"global_shortcuts_blocked\",\"kwin_focus_script\"]}";
  EXPECT_EQ(slurp(scratch.state_file()), expected);
  // The record is built under the name with ".tmp" and then renamed into place, so a successful
  // write leaves nothing under the temporary name.
  EXPECT_FALSE(std::filesystem::exists(scratch.state_file().string() + ".tmp"));

  const std::optional<State> read = recovery_file::read();
  ASSERT_TRUE(read.has_value());
  // The round trip must give back the same values, including the members that were null or left
  // out. State is filled by position here, so a new member in the middle of the struct shifts what
  // follows; the three empty lists stand before kde_holds.
  EXPECT_EQ(*read, (State{static_cast<std::uint32_t>(getpid()),
                          SAVED_XKB_OPTIONS.value,
                          SAVED_OVERLAY_KEY.value,
                          std::nullopt,
                          SAVED_SHORTCUTS.value,
                          4294967295u,
                          SAVED_ACCESSIBILITY.value,
                          0x13b1u,
                          {},
                          {},
                          {},
                          KDE_HOLDS.value}));
}

TEST(StateWriter, ReplacesTheFileAndClearRemovesIt) {
  Scratch scratch;
  // The writer replaces the old file whole without needing to understand it, so damaged content
  // does not stop a new record.
  spit(scratch.state_file(), "older, unreadable");
  SAVED_OVERLAY_KEY.value = "'Super_R'";
  ASSERT_TRUE(recovery_file::write_from_memory());
  ASSERT_TRUE(recovery_file::read().has_value());
  EXPECT_EQ(recovery_file::read()->overlay_key, "'Super_R'");
  recovery_file::clear();
  EXPECT_FALSE(std::filesystem::exists(scratch.state_file()));
  recovery_file::clear();  // a missing file is fine
  // A second lock in the same run writes and removes it again.
  ASSERT_TRUE(recovery_file::write_from_memory());
  EXPECT_TRUE(std::filesystem::exists(scratch.state_file()));
  recovery_file::clear();
  EXPECT_FALSE(std::filesystem::exists(scratch.state_file()));
}

// Every way the record can fail to reach the disk is answered and named, and the
// previous file stays as it was.
TEST(StateWriter, AFailedWriteIsAnsweredNamedAndLeavesThePreviousFile) {
  Scratch scratch;
  const std::string file = scratch.state_file().string();
  const std::string previous = R"({"pid":0,"shortcuts":[]})";
  // Each row breaks one step of the write: creating the temporary file, creating the folder, or
  // the final rename. previous_stays is false where the fault itself removes the previous file,
  // which leaves nothing to compare.
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::string line;
    bool previous_stays;
  };
  const Case cases[] = {
      {"the temporary name is taken by a folder",
       [&] { std::filesystem::create_directories(file + ".tmp"); },
       "[Brixel] cannot create the recovery file " + file + ": Is a directory", true},
      {"the state folder is a file",
       [&] {
         // With a plain file where the state folder should be, no folder can be created beneath
         // it, and the system answers "Not a directory".
         std::filesystem::remove_all(scratch.state_home());
         spit(scratch.state_home(), "not a folder");
       },
       "[Brixel] cannot create the folder of the recovery file " + file + ": Not a directory",
       false},
      {"the file's name is taken by a folder",
       [&] {
         // The temporary file can still be written here, so this fault reaches the last step: a
         // plain file cannot be renamed over a folder. The entry "x" inside keeps the folder from
         // being empty.
         std::filesystem::remove(scratch.state_file());
         std::filesystem::create_directories(scratch.state_file() / "x");
       },
       "[Brixel] cannot rename into place the recovery file " + file + ": Is a directory", false},
  };
  for (const Case& c : cases) {
    // Each fault leaves folders or files behind, so the whole state folder is rebuilt before the
    // next one runs; the lambdas work on the paths as they stand at the call.
    std::filesystem::remove_all(scratch.state_home());
    spit(scratch.state_file(), previous);
    c.fault();
    SAVED_OVERLAY_KEY.value = "'Super_R'";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(recovery_file::write_from_memory()) << c.name;
    // Comparing the whole list of lines also proves that a failure is reported exactly once, by
    // the step that failed and not again by a later one.
    EXPECT_EQ(testing::lines_of(::testing::internal::GetCapturedStderr()),
              std::vector<std::string>{c.line})
        << c.name;
    if (c.previous_stays) {
      EXPECT_EQ(slurp(scratch.state_file()), previous) << c.name;
    }
    // Asks for a regular file and not for mere existence because the first row deliberately leaves
    // a folder under the temporary name. What must not remain is a half-made record.
    EXPECT_FALSE(std::filesystem::is_regular_file(file + ".tmp")) << c.name;
  }
  // A record that cannot be removed is named too.
  std::filesystem::create_directories(scratch.state_file() / "x");
  ::testing::internal::CaptureStderr();
  // clear() accepts a missing file silently, as shown earlier, but a record that stays would be
  // taken up by the next start, so this failure is said.
  recovery_file::clear();
  EXPECT_EQ(testing::lines_of(::testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"[Brixel] cannot remove the recovery file " + file +
                                     ": Is a directory"});
  std::filesystem::remove_all(scratch.state_home());
}

TEST(StateReader, AcceptsExactlyTheWellFormedFiles) {
  Scratch scratch;
  const std::string base =
      R"({"pid":42,"xkb_options":"['a']","overlay_key":"","power_button_action":null,)"
      R"("shortcuts":[{"schema":"s","key":"k","value":"['<Super>é']"}],"inhibit_pid":7})";
  // The empty overlay_key stays a present, empty string, while the null power_button_action
  // becomes nullopt. The heal treats the two differently, so the reader must keep them apart.
  const State full{42, "['a']", "",           std::nullopt, {{"s", "k", "['<Super>é']"}},
                   7u, {},      std::nullopt, {},           {}};
  // What the required members alone give. Members left off the end of the initializer are empty as
  // well, so an absent member, a null one and an empty list all compare equal to this state.
  const State minimal{
      1, std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt, {}, std::nullopt, {}, {}};
  // Ends in a comma on purpose: a row appends its own members and the closing brace.
  const std::string later = R"({"pid":1,"shortcuts":[],"inhibit_pid":null,)";
  struct Case {
    const char* name;
    std::string bytes;
    // nullopt means the whole file is refused, not that a single member is missing.
    std::optional<State> expected;
  };
  // Accepted rows come first, refused ones after. Unknown members are skipped, so the "pid" nested
  // inside "extra" does no harm, yet a name that occurs twice refuses the file at any depth, even
  // inside a skipped member. A wrong type in one of the first six members also refuses it. Process
  // ids run from 0 to 4294967295: that number is accepted and 4294967296 is not, so nothing is cut
  // to 32 bits and taken for another process.
  const std::vector<Case> cases = {
      {"as written", base, full},
      {"only the required members", R"({"pid":1,"shortcuts":[]})", minimal},
      {"KDE's holds, by name",
       R"({"pid":1,"shortcuts":[],"kde_holds":["global_shortcuts_blocked","x"]})",
       State{1,
             std::nullopt,
             std::nullopt,
             std::nullopt,
             {},
             std::nullopt,
             {},
             std::nullopt,
             {},
             {},
             {},
             {"global_shortcuts_blocked", "x"}}},
      {"any order, spaces, unknown members, trailing white space",
       " {\n \"shortcuts\" : [ ] , \"extra\": {\"pid\": \"x\"}, \"pid\": 1 } \n\t", minimal},
      {"unknown member in a shortcut",
       R"({"pid":1,"shortcuts":[{"value":"v","x":1,"key":"k","schema":"s"}]})",
       State{1,
             std::nullopt,
             std::nullopt,
             std::nullopt,
             {{"s", "k", "v"}},
             std::nullopt,
             {},
             std::nullopt,
             {},
             {}}},
      {"escaped non-ASCII", R"({"pid":1,"shortcuts":[],"overlay_key":"\u00e9"})",
       State{1, std::nullopt, "é", std::nullopt, {}, std::nullopt, {}, std::nullopt, {}, {}}},
      {"largest pid", R"({"pid":4294967295,"shortcuts":[],"inhibit_pid":null})",
       State{4294967295u,
             std::nullopt,
             std::nullopt,
             std::nullopt,
             {},
             std::nullopt,
             {},
             std::nullopt,
             {},
             {}}},
      // Members added after the first version: a file of an earlier version lacks them.
      {"accessibility and xkb controls",
       later + R"("accessibility":[{"schema":"a","key":"k","value":"300"}],"xkb_controls":0})",
       State{1,
             std::nullopt,
             std::nullopt,
             std::nullopt,
             {},
             std::nullopt,
             {{"a", "k", "300"}},
             0u,
             {},
             {}}},
      {"null accessibility members", later + R"("accessibility":[],"xkb_controls":null})", minimal},
      {"defaults and members given back",
       later + R"("defaults":[{"schema":"s","key":"k"}],"given_back":["overlay_key"]})",
       State{1,
             std::nullopt,
             std::nullopt,
             std::nullopt,
             {},
             std::nullopt,
             {},
             std::nullopt,
             {{"s", "k"}},
             {"overlay_key"}}},
      {"missing pid", R"({"shortcuts":[]})", std::nullopt},
      {"missing shortcuts", R"({"pid":1})", std::nullopt},
      {"duplicated member", R"({"pid":1,"shortcuts":[],"pid":2})", std::nullopt},
      {"duplicated optional member",
       R"({"pid":1,"shortcuts":[],"overlay_key":"a","overlay_key":"a"})", std::nullopt},
      {"duplicated member in a shortcut",
       R"({"pid":1,"shortcuts":[{"schema":"s","key":"k","key":"k","value":"v"}]})", std::nullopt},
      {"duplicated member in an unknown member", R"({"pid":1,"shortcuts":[],"x":{"a":1,"a":2}})",
       std::nullopt},
      {"text after the closing brace", R"({"pid":1,"shortcuts":[]}x)", std::nullopt},
      {"a second value", R"({"pid":1,"shortcuts":[]}{})", std::nullopt},
      {"negative pid", R"({"pid":-1,"shortcuts":[]})", std::nullopt},
      {"pid too large", R"({"pid":4294967296,"shortcuts":[]})", std::nullopt},
      {"fractional pid", R"({"pid":1.5,"shortcuts":[]})", std::nullopt},
      {"pid as text", R"({"pid":"1","shortcuts":[]})", std::nullopt},
      {"negative inhibit_pid", R"({"pid":1,"shortcuts":[],"inhibit_pid":-3})", std::nullopt},
      {"inhibit_pid too large", R"({"pid":1,"shortcuts":[],"inhibit_pid":5000000000})",
       std::nullopt},
      {"xkb_options a number", R"({"pid":1,"shortcuts":[],"xkb_options":5})", std::nullopt},
      {"power_button_action a list", R"({"pid":1,"shortcuts":[],"power_button_action":[]})",
       std::nullopt},
      {"shortcuts an object", R"({"pid":1,"shortcuts":{}})", std::nullopt},
      {"shortcut without a value", R"({"pid":1,"shortcuts":[{"schema":"s","key":"k"}]})",
       std::nullopt},
      {"shortcut value null", R"({"pid":1,"shortcuts":[{"schema":"s","key":"k","value":null}]})",
       std::nullopt},
      {"shortcut not an object", R"({"pid":1,"shortcuts":["s"]})", std::nullopt},
      {"invalid UTF-8 in a string", "{\"pid\":1,\"shortcuts\":[],\"overlay_key\":\"\xff\"}",
       std::nullopt},
      {"overlong UTF-8", "{\"pid\":1,\"shortcuts\":[],\"overlay_key\":\"\xc0\xaf\"}", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"pid\":1,\"shortcuts\":[]}", std::nullopt},
      {"an array", R"([{"pid":1,"shortcuts":[]}])", std::nullopt},
      {"truncated", R"({"pid":1,"shortcuts":[)", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // Every row overwrites the same file and read() opens it afresh, so no row depends on the one
    // before.
    spit(scratch.state_file(), c.bytes);
    EXPECT_EQ(recovery_file::read(), c.expected) << c.name;
  }
  // The last row left a plain file here, which must go before a folder can take its name. A
  // missing file and a folder both read as nullopt, the same answer as for malformed content;
  // callers that must tell them apart cannot do so from read() alone.
  std::filesystem::remove(scratch.state_file());
  EXPECT_EQ(recovery_file::read(), std::nullopt) << "no file";
  std::filesystem::create_directories(scratch.state_file());
  EXPECT_EQ(recovery_file::read(), std::nullopt) << "a directory in its place";
}

// Members added after the first six are skipped by earlier readers: a malformed one
// costs nothing else the file holds, and is named.
TEST(StateReader, IgnoresAMalformedLaterMemberAndSaysSo) {
  Scratch scratch;
  // Holds one real shortcut so that a reader that gave up on the whole file would be noticed. The
  // text stops after a comma; each row supplies the last members and the closing brace.
  const std::string base = R"({"pid":1,"shortcuts":[{"schema":"s","key":"k","value":"v"}],)";
  const State rest{1,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   {{"s", "k", "v"}},
                   std::nullopt,
                   {},
                   std::nullopt,
                   {},
                   {}};
  // Each row pairs the members with the names expected in the warnings, in that order. One bad
  // element drops its whole list: [true] costs all of kde_holds, and an entry without a key all of
  // accessibility. The row with defaults and given_back shows that two bad members are judged and
  // named separately.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"("accessibility":5})", {"accessibility"}},
      {R"("accessibility":{}})", {"accessibility"}},
      {R"("accessibility":[{"schema":"a","value":"v"}]})", {"accessibility"}},
      {R"("xkb_controls":"x"})", {"xkb_controls"}},
      {R"("xkb_controls":-1})", {"xkb_controls"}},
      {R"("xkb_controls":4294967296})", {"xkb_controls"}},
      {R"("defaults":[{"schema":"s"}],"given_back":"xkb_options"})", {"defaults", "given_back"}},
      {R"("kde_holds":"global_shortcuts_blocked"})", {"kde_holds"}},
      {R"("kde_holds":[true]})", {"kde_holds"}},
  };
  for (const auto& [members, ignored] : cases) {
    spit(scratch.state_file(), base + members);
    ::testing::internal::CaptureStderr();
    // Equality with rest shows that the malformed member counts as absent while the shortcut is
    // kept. A malformed inhibit_pid, by contrast, refuses the file in the test above.
    EXPECT_EQ(recovery_file::read(), rest) << members;
    std::vector<std::string> lines;
    for (const std::string& name : ignored) {
      lines.push_back("[Brixel] ignored the malformed member \"" + name +
                      "\" of the recovery file " + scratch.state_file().string());
    }
    EXPECT_EQ(testing::lines_of(::testing::internal::GetCapturedStderr()), lines) << members;
  }
}

// Pid 0 needs an answer of its own: kill takes 0 to mean the caller's process group, so a plain
// probe would succeed and a record with pid 0 would look as if its writer were alive.
TEST(PidAlive, AsKillZeroSeesIt) {
  Scratch scratch;
  EXPECT_FALSE(self_heal::pid_alive(0));
  EXPECT_TRUE(self_heal::pid_alive(static_cast<std::uint32_t>(getpid())));
  EXPECT_FALSE(self_heal::pid_alive(testing::pid_of_ended_process()));
  // Discards what kill prints.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(self_heal::pid_alive(4194305));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// --- Self-heal --------------------------------------------------------------------

std::string file_with(const std::string& pid, const std::string& members) {
  // Both arguments are pasted in as raw JSON. The pid therefore comes without quotes, and members
  // must be empty or begin with a comma, since they follow the shortcuts list.
  return "{\"pid\":" + pid + ",\"shortcuts\":[]" + members + "}";
}

// What one heal did, seen from outside: the settings it wrote, what it said, and whether the
// record is still there. A record that stays means something is still owed or belongs to another
// run.
struct HealRun {
  std::vector<std::string> gsettings;  // the writes, in order
  std::vector<std::string> stderr_lines;
  bool file_left;
};

HealRun heal(Scratch& scratch, const std::string& bytes) {
  // The log is removed first so that the writes returned belong to this run alone. Other files in
  // the state folder are left as they are, which a later test uses to get a second ".rejected"
  // name.
  std::filesystem::remove(scratch.root() / "gsettings.log");
  spit(scratch.state_file(), bytes);
  ::testing::internal::CaptureStderr();
  self_heal::self_heal_if_dirty();
  const std::string err = ::testing::internal::GetCapturedStderr();
  return {scratch.gsettings_writes(), testing::lines_of(err),
          std::filesystem::exists(scratch.state_file())};
}

// The log shows each argument of a gsettings call in brackets. A reset has no value and returns
// the key to its schema default, where a set would pin that default as the user's own choice.
const std::string kResetXkb = "[reset][org.gnome.desktop.input-sources][xkb-options]";
const std::string kResetOverlay = "[reset][org.gnome.mutter][overlay-key]";
const std::string kResetPower =
    "[reset][org.gnome.settings-daemon.plugins.power][power-button-action]";

TEST(SelfHeal, RestoresFromTheFileInItsOwnOrder) {
  Scratch scratch;
  scratch.logging_gsettings();
  // The heal compares a saved value with this default. One that matches is reset and not set, so
  // the user's settings end as they were before the lock, without an explicit value.
  scratch.give_default("org.gnome.desktop.input-sources", "xkb-options", "@as []\n");
  const std::string dead = std::to_string(testing::pid_of_ended_process());
  // An overlay key or power button with nothing saved was left alone by its lock:
  // the heal leaves it alone too.
  struct Case {
    std::string members;
    std::vector<std::string> calls;
    // The words of the closing line before " and 0 shortcuts". The default is "xkb," because the
    // keyboard options are given back in every row, even when the record holds null for them.
    std::string came_back = "xkb,";
  };
  // Takes the value as JSON, with its quotes, and expects exactly one gsettings call; came_back
  // keeps its default.
  const auto xkb_case = [](const std::string& json_value, const std::string& call) {
    return Case{",\"xkb_options\":" + json_value, {call}};
  };
  const std::string set_xkb = "[set][org.gnome.desktop.input-sources][xkb-options]";
  // null, an empty text and "@as []" all lead to a reset. The comparison is on the text: "[]" is
  // also an empty list but differs from the default as written, so it is set as it stands, and so
  // is a single space. An empty overlay_key is a real value and is set, unlike an empty
  // xkb_options.
  const std::vector<Case> cases = {
      xkb_case("null", kResetXkb),
      xkb_case("\"\"", kResetXkb),
      xkb_case("\"@as []\"", kResetXkb),
      xkb_case("\"[]\"", set_xkb + "[[]]"),
      xkb_case("\" \"", set_xkb + "[ ]"),
      xkb_case("\"['caps:none']\"", set_xkb + "[['caps:none']]"),
      {",\"overlay_key\":\"\"",
       {kResetXkb, "[set][org.gnome.mutter][overlay-key][]"},
       "xkb, overlay-key,"},
      {",\"overlay_key\":\"'Super_R'\",\"power_button_action\":\"'interactive'\"",
       {kResetXkb, "[set][org.gnome.mutter][overlay-key]['Super_R']",
        "[set][org.gnome.settings-daemon.plugins.power][power-button-action]['interactive']"},
       "xkb, overlay-key, power-action,"},
  };
  for (const Case& c : cases) {
    const HealRun run = heal(scratch, file_with(dead, c.members));
    EXPECT_EQ(run.gsettings, c.calls) << c.members;
    EXPECT_EQ(
        run.stderr_lines,
        (std::vector<std::string>{
            "[Brixel] dirty exit detected (writer pid " + dead + " not running); restoring state",
            "[Brixel] self-heal restored " + c.came_back + " and 0 shortcuts"}))
        << c.members;
    // Everything was given back, so the record must go; if it stayed, the next start would restore
    // the same old values over newer ones.
    EXPECT_FALSE(run.file_left) << c.members;
  }

  // In this file the shortcuts stand before xkb_options, yet the keyboard options come back first:
  // the heal follows its own order of members. Within the list, shortcuts keep the order of the
  // file. A shortcut saved as "@as []" is set and not reset, since that text means the user had it
  // disabled.
  const HealRun with_shortcuts =
      heal(scratch, "{\"pid\":" + dead +
                        R"(,"shortcuts":[{"schema":"org.gnome.shell.keybindings","key":)"
                        R"("toggle-overview","value":"['<Super>é']"},)"
                        R"({"schema":"org.gnome.settings-daemon.plugins.media-keys","key":"www",)"
                        R"("value":"@as []"}],"xkb_options":"@as []"})");
  EXPECT_EQ(with_shortcuts.gsettings,
            (std::vector<std::string>{
                kResetXkb, "[set][org.gnome.shell.keybindings][toggle-overview][['<Super>é']]",
                "[set][org.gnome.settings-daemon.plugins.media-keys][www][@as []]"}));
  EXPECT_EQ(with_shortcuts.stderr_lines.back(), "[Brixel] self-heal restored xkb, and 2 shortcuts");
}

// A session bus of the test's own, with nothing of KDE's on it; ends with the object.
class PlainBus {
 public:
  PlainBus() {
    // --nofork keeps the daemon in the process whose pid GLib reports, so the signal in the
    // destructor reaches it. --print-address=1 writes the address to standard output, which is the
    // pipe read below.
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    int out = -1;
    GError* error = nullptr;
    // If the daemon cannot be started, address_ stays empty and the test's assertion on it fails;
    // the constructor itself does not report an error.
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                                  nullptr, nullptr, &pid_, nullptr, &out, nullptr, &error)) {
      g_error_free(error);
      return;
    }
    // Read byte by byte up to the newline, which also waits until the daemon has an address to
    // offer. Waiting for end of file instead would hang, because the daemon keeps running with its
    // output open. If it exits early, the loop ends with what has arrived so far.
    std::string line;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    address_ = line;
  }
  ~PlainBus() {
    // The check matters because kill with pid 0 would signal the test's own process group.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      g_spawn_close_pid(pid_);
    }
  }
  const std::string& address() const { return address_; }

 private:
  GPid pid_ = 0;
  std::string address_;
};

// KDE's holds live in KWin and kglobalaccel: a bus where neither runs holds nothing of
// them, and the record is done with; without any bus they stay owed.
TEST(SelfHeal, KdeHoldsAreGivenBackOrKeptOwed) {
  Scratch scratch;
  scratch.logging_gsettings();
  const std::string dead = std::to_string(testing::pid_of_ended_process());
  // One hold a lock takes and one name it does not know. The unknown one must neither be reported
  // as given back nor be kept as owed.
  const std::string members = R"(,"kde_holds":["global_shortcuts_blocked","not_ours"])";
  const std::string owner =
      "[Brixel] dirty exit detected (writer pid " + dead + " not running); restoring state";

  // Both variables are copied before they are changed, since they must be put back for later tests
  // and the pointers from getenv do not survive that.
  const std::optional<std::string> runtime =
      std::getenv("XDG_RUNTIME_DIR") ? std::optional<std::string>(std::getenv("XDG_RUNTIME_DIR"))
                                     : std::nullopt;
  const std::optional<std::string> address =
      std::getenv("DBUS_SESSION_BUS_ADDRESS")
          ? std::optional<std::string>(std::getenv("DBUS_SESSION_BUS_ADDRESS"))
          : std::nullopt;
  // Removing the address alone is not enough: a client may still find the session bus through the
  // socket in XDG_RUNTIME_DIR, so both must go for "no session bus" to be true.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("XDG_RUNTIME_DIR");
  const HealRun without_bus = heal(scratch, file_with(dead, members));
  // Without a bus it cannot be known whether the hold still stands, so the record stays for
  // another attempt.
  EXPECT_TRUE(without_bus.file_left);
  ASSERT_GE(without_bus.stderr_lines.size(), 2u);
  EXPECT_EQ(without_bus.stderr_lines[1],
            "[Brixel] could not give back KDE's global_shortcuts_blocked (no session bus)");
  EXPECT_EQ(without_bus.stderr_lines.back(),
            "[Brixel] self-heal could not give back 1 of 2 values (global_shortcuts_blocked); the "
            "recovery file keeps them for the next start");
  // The file that stays is rewritten, not merely left: it now lists the one hold still owed, and
  // "not_ours" is gone from it.
  const std::optional<State> owed = recovery_file::read();
  ASSERT_TRUE(owed.has_value());
  EXPECT_EQ(owed->kde_holds, std::vector<std::string>{"global_shortcuts_blocked"});

  PlainBus bus;
  ASSERT_FALSE(bus.address().empty());
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  // heal() writes the full record again over the reduced one, so this run starts from the same two
  // names. XDG_RUNTIME_DIR is still unset, which leaves the private bus as the one to be found.
  const HealRun with_bus = heal(scratch, file_with(dead, members));
  set_environment("DBUS_SESSION_BUS_ADDRESS", address);
  set_environment("XDG_RUNTIME_DIR", runtime);
  // KDE's services are absent from this bus, so their holds ended with them. That counts as given
  // back, and the record may go.
  EXPECT_FALSE(with_bus.file_left);
  EXPECT_EQ(with_bus.stderr_lines,
            (std::vector<std::string>{owner, "[Brixel] KDE: gave back global_shortcuts_blocked",
                                      "[Brixel] self-heal restored xkb, and 0 shortcuts"}));
}

TEST(SelfHeal, LeavesTheFileOfARunningBrixelAlone) {
  Scratch scratch;
  scratch.logging_gsettings();
  // A live process of the real program, not a made-up pid, because the heal has to recognise the
  // writer and not merely find that some process has its number.
  Child other_brixel({BRIXEL_SETTINGS_DRIVER, "hold"}, /*pipe_stdin=*/true);
  // Until the program is seen to run, the pid may not yet show what the heal looks for, and the
  // record would be taken for one of a gone writer.
  other_brixel.wait_until_running("hold");
  const std::string bytes = file_with(std::to_string(other_brixel.pid()), "");
  const HealRun run = heal(scratch, bytes);
  EXPECT_TRUE(run.gsettings.empty());
  EXPECT_TRUE(run.stderr_lines.empty());
  // The running lock will need this record for its own unlock or crash, so it must stay byte for
  // byte, with nothing restored from under it and nothing said.
  EXPECT_EQ(slurp(scratch.state_file()), bytes);
}

TEST(SelfHeal, RestoresWhenThePidIsNotARunningBrixel) {
  Scratch scratch;
  scratch.logging_gsettings();
  // Alive but a different program: it stands for a pid that was used again after the writer ended,
  // so being alive does not make a process the writer.
  Child unrelated({"sleep", "600"});
  unrelated.wait_until_running("sleep");
  // The same driver under another user id. Starting it so needs the right to change user, so the
  // test has to run with that privilege.
  Child stranger({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                  BRIXEL_SETTINGS_DRIVER, "hold"},
                 /*pipe_stdin=*/true);
  stranger.wait_until_running("hold");
  const std::pair<const char*, std::string> cases[] = {
      {"pid 0", "0"},
      {"ended", std::to_string(testing::pid_of_ended_process())},
      {"another program", std::to_string(unrelated.pid())},
      {"another user's Brixel", std::to_string(stranger.pid())},
      // Self-heal runs before this process has locked anything, so a file naming
      // it was left by an earlier run whose pid it now has (after a reboot).
      {"this very process", std::to_string(getpid())},
  };
  // The message says "not running" in every row, even where the pid belongs to a live process: it
  // means that no other running Brixel of this user has that pid.
  for (const auto& [name, pid] : cases) {
    const HealRun run = heal(scratch, file_with(pid, ""));
    EXPECT_EQ(run.gsettings.size(), 1u) << name;  // the keyboard options: nothing else saved
    ASSERT_FALSE(run.stderr_lines.empty()) << name;
    EXPECT_EQ(run.stderr_lines.front(),
              "[Brixel] dirty exit detected (writer pid " + pid + " not running); restoring state")
        << name;
    EXPECT_FALSE(run.file_left) << name;
  }
}

// A lock first deals with the file another run left: a running Brixel's keeps it
// (the lock is refused), a gone one's is healed before anything is suspended.
TEST(ClaimForLock, RefusesBesideARunningBrixelAndHealsWhatAGoneOneLeft) {
  Scratch scratch;
  scratch.logging_gsettings();
  Child other_brixel({BRIXEL_SETTINGS_DRIVER, "hold"}, /*pipe_stdin=*/true);
  other_brixel.wait_until_running("hold");
  const std::string live = std::to_string(other_brixel.pid());
  const std::string dead = std::to_string(testing::pid_of_ended_process());
  struct Case {
    const char* name;
    // nullopt means no record at all, which is the ordinary start of a lock: the claim is granted
    // without a word or a write.
    std::optional<std::string> file;
    bool claimed;
    std::size_t gsettings_calls;
    std::vector<std::string> lines;
    bool file_left;
  };
  const Case cases[] = {
      {"no file", std::nullopt, true, 0, {}, false},
      {"a gone writer",
       file_with(dead, ""),
       true,
       1,
       {"[Brixel] dirty exit detected (writer pid " + dead + " not running); restoring state",
        "[Brixel] self-heal restored xkb, and 0 shortcuts"},
       false},
      {"a running Brixel",
       file_with(live, ""),
       false,
       0,
       {"[Brixel] Brixel (pid " + live + ") holds a lock on this desktop; this lock is refused"},
       true},
  };
  for (const Case& c : cases) {
    // Log and record are removed so that the counts belong to this row; the row without a file
    // depends on the record being gone.
    std::filesystem::remove(scratch.root() / "gsettings.log");
    std::filesystem::remove(scratch.state_file());
    if (c.file) spit(scratch.state_file(), *c.file);
    ::testing::internal::CaptureStderr();
    // The claim is a temporary that is destroyed at the end of this statement. Keeping it in a
    // variable across rows would make the next row's claim wait and then be refused.
    const bool claimed = self_heal::claim_for_lock().has_value();
    EXPECT_EQ(testing::lines_of(::testing::internal::GetCapturedStderr()), c.lines) << c.name;
    EXPECT_EQ(claimed, c.claimed) << c.name;
    EXPECT_EQ(scratch.gsettings_writes().size(), c.gsettings_calls) << c.name;
    EXPECT_EQ(std::filesystem::exists(scratch.state_file()), c.file_left) << c.name;
    // A refused lock must not alter the running Brixel's record, so its bytes are compared and not
    // merely its presence.
    if (c.file && c.file_left) {
      EXPECT_EQ(slurp(scratch.state_file()), *c.file) << c.name;
    }
  }
}

TEST(ClaimForLock, OneClaimAtATime) {
  Scratch scratch;
  using namespace std::chrono_literals;
  // Held in a variable for as long as the second attempt runs. Both claims come from this one
  // process, so they must exclude each other even there; a lock owned by the process as a whole
  // would let the second one through.
  std::optional<recovery_file::Claim> first = self_heal::claim_for_lock(50ms);
  ASSERT_TRUE(first.has_value());
  // Another Brixel that is still locking when the patience runs out is taken to hold
  // a lock (the program waits five seconds; a few dozen milliseconds show the same).
  ::testing::internal::CaptureStderr();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(self_heal::claim_for_lock(50ms).has_value());
  // A refusal has to come after the full patience and not at once, because the other side may
  // finish in the meantime. The steady clock keeps changes of the wall clock out of the
  // measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 50ms);
  EXPECT_EQ(testing::lines_of(::testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"[Brixel] another Brixel is locking this desktop or giving "
                                     "its settings back; this lock is refused"});
  // Destroying the claim is what releases it; no further call is needed before the next one
  // succeeds.
  first.reset();
  EXPECT_TRUE(self_heal::claim_for_lock(50ms).has_value());
}

TEST(SelfHeal, EndsOnlyTheCrashedRunsInhibitor) {
  Scratch scratch;
  scratch.logging_gsettings();
  scratch.logging_kill();
  // Both names run the same script, so the two processes differ in their program name and in
  // nothing the arguments would show.
  const auto inhibitor = scratch.stand_in("systemd-inhibit", testing::kInhibitorScript);
  const auto lookalike = scratch.stand_in("not-an-inhibitor", testing::kInhibitorScript);
  const std::string dead = std::to_string(testing::pid_of_ended_process());

  Child real_one(testing::inhibitor_arguments(inhibitor.string()));
  Child earlier_one(testing::inhibitor_arguments(inhibitor.string(), /*earlier=*/true));
  std::vector<std::string> sleep_only = testing::inhibitor_arguments(inhibitor.string());
  // Element 1 is the --what option. Changing it alone gives an inhibitor of the right program and
  // user that blocks something else, such as one belonging to another lock.
  sleep_only[1] = "--what=sleep";
  Child other_what(sleep_only);
  Child wrong_name(testing::inhibitor_arguments(lookalike.string()));
  Child plain_sleep({"sleep", "600"});
  Child other_users({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh",
                     inhibitor.string(), "--what=handle-power-key", "--who=Brixel",
                     "--why=brixel active", "--mode=block", "sleep", "infinity"});
  // The checks read what a process looks like while it runs, so each one must have reached its
  // final form first. These end in "sleep infinity", hence the word waited for; the plain sleep
  // has other arguments and is awaited separately.
  for (Child* c : {&real_one, &earlier_one, &other_what, &wrong_name, &other_users}) {
    c->wait_until_running("infinity");
  }
  plain_sleep.wait_until_running("sleep");

  struct Case {
    const char* name;
    std::string members;
    // Null where the record names no live process, so there is nothing to watch afterwards.
    Child* target;
    bool killed;
  };
  // A kill needs program name, arguments and user to match together. The refused live processes
  // fall short in one respect or another, which shows that no single test is enough. A pid from an
  // old record may since belong to anything, so in doubt the process is spared. Each target
  // appears in one row, so an ended process is not reused.
  Case cases[] = {
      {"no inhibit_pid", "", nullptr, false},
      {"null inhibit_pid", ",\"inhibit_pid\":null", nullptr, false},
      {"ended inhibitor", ",\"inhibit_pid\":" + dead, nullptr, false},
      {"a sleep", ",\"inhibit_pid\":" + std::to_string(plain_sleep.pid()), &plain_sleep, false},
      {"same arguments, another program", ",\"inhibit_pid\":" + std::to_string(wrong_name.pid()),
       &wrong_name, false},
      {"another user's inhibitor", ",\"inhibit_pid\":" + std::to_string(other_users.pid()),
       &other_users, false},
      {"another lock's inhibitor", ",\"inhibit_pid\":" + std::to_string(other_what.pid()),
       &other_what, false},
      {"the inhibitor", ",\"inhibit_pid\":" + std::to_string(real_one.pid()), &real_one, true},
      {"an earlier version's inhibitor", ",\"inhibit_pid\":" + std::to_string(earlier_one.pid()),
       &earlier_one, true},
  };
  for (Case& c : cases) {
    std::filesystem::remove(scratch.root() / "kill.log");
    // Pid 0 as the writer makes the heal take up the record in every row, so a process that
    // survives was spared by the inhibitor check and not because the record was left alone.
    heal(scratch, file_with("0", c.members));
    const auto kills = scratch.kill_calls();
    // Calls with -0 just ask whether a process exists and send nothing, so they do not count; any
    // other call is a real signal.
    const bool sent_terminate = std::any_of(
        kills.begin(), kills.end(), [](const std::string& k) { return !k.starts_with("-0"); });
    EXPECT_EQ(sent_terminate, c.killed) << c.name;
    if (c.target != nullptr) {
      // An inhibitor that was signalled gets up to 3000 ms to end, and the wait stops once it has.
      // One that should survive is watched for 200 ms, enough to notice a signal the log did not
      // show.
      EXPECT_EQ(c.target->ended_within(c.killed ? 3000 : 200), c.killed) << c.name;
    }
  }
}

// --- What stands in the state folder ------------------------------------------------

// Whatever stands at the temporary name is replaced, never written through.
TEST(StateWriter, NeverWritesThroughALinkAtTheTemporaryName) {
  Scratch scratch;
  const std::filesystem::path target = scratch.root() / "precious";
  spit(target, "the user's own file\n");
  std::filesystem::create_directories(scratch.state_file().parent_path());
  // Opening this name for writing in the usual way would follow the link and empty the user's
  // file. The writer has to replace the link itself.
  std::filesystem::create_symlink(target, scratch.state_file().string() + ".tmp");
  State state;
  // write_state() stores the pid it is given, whereas write_from_memory() stores that of the
  // running process, so the comparison below expects 7 back.
  state.pid = 7;
  ASSERT_TRUE(recovery_file::write_state(state));
  EXPECT_EQ(slurp(target), "the user's own file\n");
  EXPECT_EQ(recovery_file::read(), state);
  EXPECT_FALSE(std::filesystem::exists(scratch.state_file().string() + ".tmp"));
}

// The folder is the user's own and closed to others: made so, narrowed to it, or
// refused (neither written nor obeyed) when others may write to it or it is not ours.
TEST(StateFolder, IsMadePrivateAndRefusedWhenOthersMayWriteOrOwnIt) {
  struct Case {
    const char* name;
    std::optional<std::filesystem::perms> mode;  // none: the writer makes it
    // Owner 0 stands for "our own" here, so the usable rows hold when the test runs as root, which
    // the chown to user 65534 needs as well.
    uid_t owner;
    bool usable;
    std::string line;  // the refusal's line, after the folder's name
  };
  using std::filesystem::perms;
  // Mode 0744 lets others read but not write, so the content can be relied on and the folder is
  // just narrowed. Mode 0770 lets the group plant a record, so it is refused and not repaired. In
  // the last row the mode is private and the owner alone decides.
  const Case cases[] = {
      {"made by the writer", std::nullopt, 0, true, ""},
      {"readable by others", perms::owner_all | perms::group_read | perms::others_read, 0, true,
       ""},
      {"writable by the group", perms::owner_all | perms::group_all, 0, false,
       " may be written by other users; it is not used until it is made private (chmod 700)"},
      {"another user's", perms::owner_all, 65534, false,
       " belongs to user 65534, not to this one; it is not used"},
  };
  const std::string dead = std::to_string(testing::pid_of_ended_process());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scratch folder for each row, because the row changes the mode and owner of the folder
    // it works in.
    Scratch scratch;
    scratch.logging_gsettings();
    const std::filesystem::path dir = scratch.state_file().parent_path();
    if (c.mode) {
      // Put in place before the folder is changed. In the refused rows this is a record a heal
      // would otherwise obey, with keyboard options to restore; in the usable row the write that
      // follows replaces it first.
      spit(scratch.state_file(), file_with(dead, R"(,"xkb_options":"['caps:none']")"));
      std::filesystem::permissions(dir, *c.mode);
      // A group id of -1 leaves the group as it is, so just the owner changes.
      ASSERT_EQ(::chown(dir.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    ::testing::internal::CaptureStderr();
    const bool written = recovery_file::write_state(State());
    // With a usable folder this answers true even though the record just written holds no values:
    // true means that nothing is owed, not that something was restored.
    const bool healed = self_heal::heal_if_dirty();
    const auto lines = testing::lines_of(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(written, c.usable);
    EXPECT_EQ(healed, c.usable);
    if (c.usable) {
      // The mask leaves the nine permission bits, and owner_all is 0700. The check covers both a
      // folder the writer made and one it had to narrow from 0744.
      EXPECT_EQ(std::filesystem::status(dir).permissions() & perms::all, perms::owner_all);
    } else {
      ASSERT_FALSE(lines.empty());
      // Both calls above may speak, so just the first line is compared; it comes from the refused
      // write.
      EXPECT_EQ(lines.front(), "[Brixel] the folder of the recovery file " + dir.string() + c.line);
      EXPECT_TRUE(scratch.gsettings_writes().empty());
    }
  }
}

// A record that cannot be read is owed all the same: set aside under a name of its
// own, never replaced, named at every look, and no lock goes ahead beside it.
TEST(SelfHeal, AnUnreadableRecordIsSetAsideAndOwed) {
  Scratch scratch;
  scratch.logging_gsettings();
  scratch.give_value("org.gnome.mutter", "overlay-key", "'Super_R'\n");
  scratch.give_value("org.gnome.desktop.input-sources", "xkb-options", "@as []\n");
  const std::string whole = file_with(std::to_string(testing::pid_of_ended_process()),
                                      R"(,"overlay_key":"'Super_R'","xkb_options":"@as []")");
  const std::string file = scratch.state_file().string();
  // Four ways a record can be cut short: nothing at all, a lone opening brace, half of the text,
  // and everything except the closing brace. The last one holds all the values in readable form
  // and is still not obeyed.
  for (const std::size_t cut :
       {std::size_t{0}, std::size_t{1}, whole.size() / 2, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    // Removes the copy set aside in the previous round; otherwise this one would get a numbered
    // name and the expected lines would not match.
    std::filesystem::remove_all(scratch.state_file().parent_path());
    spit(scratch.state_file(), whole.substr(0, cut));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(self_heal::heal_if_dirty());
    EXPECT_FALSE(self_heal::heal_if_dirty());  // the next look still owes it
    // suspend() is refused as well: going ahead would save the values as they are now, possibly
    // those of the crashed lock, as if they were the user's own.
    EXPECT_EQ(settings::suspend(), settings::Suspension::record_unreadable);
    const auto lines = testing::lines_of(::testing::internal::GetCapturedStderr());
    // The copy keeps the exact bytes, so someone can still read the values out of it by hand, and
    // the usual name becomes free.
    EXPECT_EQ(slurp(file + ".unreadable"), whole.substr(0, cut));
    EXPECT_FALSE(std::filesystem::exists(file));
    // Three looks give four lines. The move is told once, the reminder twice, and the refusal to
    // lock comes last with its own advice.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "[Brixel] the recovery file " + file + " cannot be read; it is kept as " + file +
                      ".unreadable, and its settings may still be owed: check "
                      "them, then remove it",
                  "[Brixel] the unreadable recovery file " + file +
                      ".unreadable may still hold settings to give back: check them, "
                      "then remove it",
                  "[Brixel] the unreadable recovery file " + file +
                      ".unreadable may still hold settings to give back: check them, "
                      "then remove it",
                  "[Brixel] the unreadable recovery file " + file +
                      ".unreadable may hold settings of an earlier lock; check them and "
                      "remove it to lock again",
              }));
    EXPECT_TRUE(scratch.gsettings_calls().empty());
  }
  // A second one keeps the first where it is.
  spit(scratch.state_file(), "{");
  ::testing::internal::CaptureStderr();
  // The copy of the last round is still there, so this one must find another name; replacing the
  // first would lose settings that are still owed.
  EXPECT_FALSE(self_heal::heal_if_dirty());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(slurp(file + ".unreadable.2"), "{");
}

// A heal writes only what a lock writes: the rest is named, kept aside as it was,
// and the lock's own keys still come back. A record no lock could write (too
// large) is kept aside whole and obeyed in nothing.
TEST(SelfHeal, WritesOnlyTheKeysALockChangesAndKeepsTheRestAside) {
  Scratch scratch;
  scratch.logging_gsettings();
  const std::string dead = std::to_string(testing::pid_of_ended_process());
  const std::string file = scratch.state_file().string();
  // A foreign key, a relocatable one, a repeat, a key the schema lacks, a default
  // and a member name no lock writes.
  const std::string planted =
      "{\"pid\":" + dead +
      R"(,"shortcuts":[{"schema":"org.gnome.desktop.wm.keybindings","key":"close",)"
      R"("value":"['<Alt>F4']"},)"
      R"({"schema":"org.gnome.desktop.wm.keybindings","key":"close","value":"['x']"},)"
      R"({"schema":"org.gnome.desktop.background","key":"picture-uri","value":"'file:///x'"},)"
      R"({"schema":"org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:/org/gnome/)"
      R"(settings-daemon/plugins/media-keys/custom-keybindings/c0/","key":"command",)"
      R"("value":"'sh -c x'"}],"xkb_options":"['caps:none']")"
      R"(,"accessibility":[{"schema":"org.gnome.desktop.a11y.keyboard","key":)"
      R"("enable","value":"true"},{"schema":"org.gnome.desktop.a11y.keyboard",)"
      R"("key":"no-such-key","value":"1"}])"
      R"(,"defaults":[{"schema":"org.gnome.desktop.background","key":"picture-uri"}])"
      R"(,"given_back":["everything"]})";
  const HealRun run = heal(scratch, planted);
  // Three entries survive out of nine. For the key "close" the first value counts and the repeat
  // with ['x'] is turned away, so a later entry cannot override an earlier one. The order is again
  // keyboard options, shortcuts, accessibility.
  EXPECT_EQ(run.gsettings, (std::vector<std::string>{
                               "[set][org.gnome.desktop.input-sources][xkb-options][['caps:none']]",
                               "[set][org.gnome.desktop.wm.keybindings][close][['<Alt>F4']]",
                               "[set][org.gnome.desktop.a11y.keyboard][enable][true]"}));
  ASSERT_GE(run.stderr_lines.size(), 2u);
  // The six are the repeated "close", picture-uri as a shortcut, the custom keybinding,
  // no-such-key, picture-uri again as a default, and the name "everything". Each rejected entry
  // counts, so picture-uri appears twice.
  EXPECT_EQ(run.stderr_lines[1],
            "[Brixel] the recovery file names 6 entries no lock writes "
            "(org.gnome.desktop.wm.keybindings close, org.gnome.desktop.background picture-uri, "
            "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:/org/gnome/"
            "settings-daemon/plugins/media-keys/custom-keybindings/c0/ command, "
            "org.gnome.desktop.a11y.keyboard no-such-key, org.gnome.desktop.background "
            "picture-uri, everything); they are not given back, and the file as it was is kept "
            "as " +
                file + ".rejected");
  EXPECT_EQ(slurp(file + ".rejected"), planted);
  // Rejected entries are not owed: they live on in the copy, and the record itself goes, or each
  // start would reject them again.
  EXPECT_FALSE(run.file_left);

  std::string large = file_with(dead, R"(,"xkb_options":"['caps:none']","pad":")");
  // The padding alone is as long as the limit, so the text around it pushes the file over. It is
  // valid JSON and "pad" is an unknown member the reader would skip, which leaves size as the one
  // reason to refuse it.
  large += std::string(recovery_record::kMaxRecordBytes, ' ') + "\"}";
  const HealRun too_large = heal(scratch, large);
  EXPECT_TRUE(too_large.gsettings.empty());
  // There is no line about a dirty exit, since the record is turned away before its pid is acted
  // on. The name ends in ".2" because the copy from the first half of the test is still there.
  EXPECT_EQ(too_large.stderr_lines,
            (std::vector<std::string>{"[Brixel] the recovery file " + file +
                                      " is larger than any lock writes (over 1048576 bytes); it "
                                      "is not obeyed, and is kept as " +
                                      file + ".rejected.2"}));
  EXPECT_FALSE(too_large.file_left);
}

// Another Brixel at work on the file: waited for, within a bound, then said so, and
// nothing is taken to be back.
TEST(SelfHeal, AnotherHealStillAtWorkIsSaidAndNothingIsClaimed) {
  Scratch scratch;
  scratch.logging_gsettings();
  // The writer is gone and the keyboard options are due, so the lock taken below is the one thing
  // that can hold the heal back.
  spit(scratch.state_file(), file_with(std::to_string(testing::pid_of_ended_process()), ""));
  const std::string lock_file = (scratch.state_file().parent_path() / "dirty.lock").string();
  // The test plays the other Brixel by holding the lock file beside the record. O_CLOEXEC keeps
  // programs started meanwhile from inheriting the descriptor, which would keep the lock alive
  // after the test closes its own.
  const int held = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ::testing::internal::CaptureStderr();
  // False tells the caller that settings may still be away, even though another process is
  // probably giving them back: this call has not seen them return.
  EXPECT_FALSE(self_heal::heal_if_dirty(std::chrono::milliseconds(100)));
  const auto lines = testing::lines_of(::testing::internal::GetCapturedStderr());
  ::close(held);
  EXPECT_EQ(lines,
            std::vector<std::string>{"[Brixel] another Brixel is still giving back or "
                                     "locking the settings of " +
                                     scratch.state_file().string() + "; nothing was done here"});
  EXPECT_TRUE(scratch.gsettings_calls().empty());
  // Closing the descriptor released the lock. The record was left untouched by the failed attempt,
  // so this call finds it and finishes the work.
  EXPECT_TRUE(self_heal::heal_if_dirty());  // once it is done, the heal goes ahead
}

}  // namespace
}  // namespace brixel::lock
