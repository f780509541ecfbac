// The suspension and restore steps against stand-in programs that log what they
// were asked, and the value handling they rely on.
#include "lock/settings/desktop_settings.h"

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "lock/process/process.h"
#include "lock/record/recovery_file.h"
#include "lock/session/self_heal.h"
#include "lock/settings/user_values.h"
#include "test_support.h"

namespace brixel::lock {
namespace {

using testing::Scratch;

// Whether this machine's compiled schemas have a key, asked as the program asks.
bool installed(std::string_view schema, std::string_view key) {
  // TRUE makes the lookup search the parent sources too, so a schema counts wherever it is
  // installed. The std::string copy gives the C call a terminated string, which a string_view does
  // not promise.
  GSettingsSchema* found = g_settings_schema_source_lookup(g_settings_schema_source_get_default(),
                                                           std::string(schema).c_str(), TRUE);
  const bool has = found != nullptr && g_settings_schema_has_key(found, std::string(key).c_str());
  // The lookup hands over a reference of its own, to be dropped here; when the schema is missing
  // there is none to drop.
  if (found != nullptr) g_settings_schema_unref(found);
  return has;
}

// The lines a lock begins with when the shortcuts but `read` give nothing: those
// this desktop lacks (GNOME 43 has no media-keys terminal), then those left on,
// with `others` more left on besides; the last line is left open for those.
std::vector<std::string> unread_shortcut_lines(const std::vector<std::string_view>& read,
                                               std::size_t others) {
  // Two lists of "schema key" names: keys this machine's schemas lack, and keys that exist but
  // gave no value. Which list a key joins depends on the machine, so the expected text is worked
  // out at run time.
  std::string absent, left_on;
  // Starts at the callers' extra settings, so the printed number also covers those whose names the
  // caller appends itself.
  std::size_t left = others;
  for (const auto& [schema, key, locked] : settings::kShortcutTable) {
    // Matched by key name alone, without the schema, so the names passed in `read` must be unique
    // within the table.
    if (std::find(read.begin(), read.end(), key) != read.end()) continue;
    const bool has = installed(schema, key);
    std::string& names = has ? left_on : absent;
    names += (names.empty() ? "" : ", ") + std::string(schema) + " " + std::string(key);
    // Absent keys are not counted: with others = 2 and 40 keys left on, the line says 42 however
    // many are absent.
    left += has ? 1 : 0;
  }
  std::vector<std::string> lines;
  if (!absent.empty())
    lines.push_back("[Brixel] not on this desktop, so not switched off: " + absent);
  // The bracket stays open on purpose. A caller adds its own names, if it has more, and then the
  // closing ")".
  lines.push_back("[Brixel] left on " + std::to_string(left) + " settings whose read failed (" +
                  left_on);
  return lines;
}

TEST(XkbOptions, ParsesOnlyBracketedLists) {
  // Anything not enclosed in brackets yields no options, even when it holds quoted words, and so
  // does a lone "[". Inside the brackets empty items vanish and repeated single quotes are
  // stripped, but double quotes shield single ones: "'c'" within them keeps its quotes.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"@as []", {}},
      {"[]", {}},
      {" [ ] ", {}},
      {"['caps:none']", {"caps:none"}},
      {"  ['compose:ralt', 'grp:alt_shift_toggle']\n", {"compose:ralt", "grp:alt_shift_toggle"}},
      {"[\"a\", ''b'', ,'', \"'c'\"]", {"a", "b", "'c'"}},
      {"['a',\"b\"  ,  'c' ]", {"a", "b", "c"}},
      {"'a', 'b'", {}},
      {"[", {}},
  };
  for (const auto& [saved, expected] : cases) {
    EXPECT_EQ(settings::parse_xkb_options(saved), expected) << saved;
  }
}

TEST(XkbOptions, AddsTheLockOptionsOnceAndRequotes) {
  // The user's options keep their order and the missing lock options follow in a fixed order. For
  // ['caps:none', 'x', 'numpad:none'] only srvrkeys:none is missing, so only it is appended. The
  // comparison is case-sensitive, so caps:NONE does not count as caps:none.
  const std::pair<std::string, std::string> cases[] = {
      {"", "['caps:none', 'numpad:none', 'srvrkeys:none']"},
      {"@as []", "['caps:none', 'numpad:none', 'srvrkeys:none']"},
      {"['compose:ralt']", "['compose:ralt', 'caps:none', 'numpad:none', 'srvrkeys:none']"},
      {"[\"numpad:none\",\"srvrkeys:none\",\"caps:none\"]",
       "['numpad:none', 'srvrkeys:none', 'caps:none']"},
      {"['caps:none', 'x', 'numpad:none']", "['caps:none', 'x', 'numpad:none', 'srvrkeys:none']"},
      {"['caps:NONE']", "['caps:NONE', 'caps:none', 'numpad:none', 'srvrkeys:none']"},
  };
  for (const auto& [saved, expected] : cases) {
    EXPECT_EQ(settings::locked_xkb_options(saved), expected) << saved;
  }
}

TEST(XkbOptions, DropsTheOptionsThatEndTheSessionOrBreakTheGrab) {
  // The two unwanted options are matched differently. Whatever begins with "terminate:" goes, even
  // with nothing after the colon, while grab:break_actions must match as a whole. That is why
  // grab:debug and grab:break_actionsx both survive.
  const std::pair<std::string, std::string> cases[] = {
      {"['terminate:ctrl_alt_bksp']", "['caps:none', 'numpad:none', 'srvrkeys:none']"},
      {"['compose:ralt', 'terminate:ctrl_alt_bksp', 'grp:alt_shift_toggle']",
       "['compose:ralt', 'grp:alt_shift_toggle', 'caps:none', 'numpad:none', 'srvrkeys:none']"},
      {"['grab:break_actions', 'grab:debug', 'terminate:']",
       "['grab:debug', 'caps:none', 'numpad:none', 'srvrkeys:none']"},
      // Only the options themselves: look-alikes stay.
      {"['terminate', 'xterminate:x', 'grab:break_actionsx']",
       "['terminate', 'xterminate:x', 'grab:break_actionsx', 'caps:none', 'numpad:none', "
       "'srvrkeys:none']"},
  };
  for (const auto& [saved, expected] : cases) {
    EXPECT_EQ(settings::locked_xkb_options(saved), expected) << saved;
  }
}

TEST(ListedKeys, TakesTheSchemasOwnLinesAsKeyAndValue) {
  // A line counts only if the exact schema name is followed by a key and a value; the value is the
  // rest of the line, inner spaces included. Lines that lack a part are skipped without ending the
  // parse, as the good line after them shows.
  const std::string printed =
      "org.gnome.desktop.a11y.keyboard bouncekeys-delay 300\n"
      "org.gnome.desktop.a11y.keyboard enable true\n"
      "org.gnome.desktop.a11y.keyboard.child other 1\n"     // a child schema's key
      "org.gnome.desktop.a11y.keyboard caption 'a b  c'\n"  // spaces inside a value
      "org.gnome.desktop.a11y.keyboard odd '\xff'\r\n"      // repaired and trimmed
      "org.gnome.desktop.a11y.keyboard novalue\n"
      "garbage\n"
      "\n"
      "org.gnome.desktop.a11y.keyboard mousekeys-enable false";  // no final line break
  const std::string schema = "org.gnome.desktop.a11y.keyboard";
  // Keys come back in the order printed. The lone 0xff byte in "odd" becomes the three bytes of
  // U+FFFD, and the carriage return before the line break is trimmed off.
  EXPECT_EQ(settings::parse_listed_keys(schema, printed),
            (std::vector<Shortcut>{{schema, "bouncekeys-delay", "300"},
                                   {schema, "enable", "true"},
                                   {schema, "caption", "'a b  c'"},
                                   {schema, "odd", "'\xef\xbf\xbd'"},
                                   {schema, "mousekeys-enable", "false"}}));
  EXPECT_TRUE(settings::parse_listed_keys(schema, "").empty());
}

TEST(SavedValue, IsValidUtf8TrimmedAtBothEnds) {
  // Broken sequences are replaced as a UTF-8 decoder does it. E2 82 is a valid start that was cut
  // short, so it gives one U+FFFD. ED A0 80 encodes a surrogate, which no valid start covers, so
  // each of its three bytes gives one.
  const std::pair<std::string, std::string> cases[] = {
      {"'Super_L'\n", "'Super_L'"},
      {" \t['<Super>é']\r\n", "['<Super>é']"},
      {"\xe2\x80\x83'x'\xc2\xa0", "'x'"},  // em space, no-break space
      {"'a\xffz'\n", "'a\xef\xbf\xbdz'"},  // invalid byte replaced
      {"'a\xe2\x82'", "'a\xef\xbf\xbd'"},  // cut-off sequence: one replacement
      {"\xe2\x82z\xed\xa0\x80", "\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"  ", ""},
  };
  for (const auto& [printed, expected] : cases) {
    EXPECT_EQ(settings::clean_value(printed), expected) << printed;
  }
}

TEST(ShortcutTable, HasFiftyOneShortcutsThenThePreferencesEachOnce) {
  // Filled with every schema and key pair; a repeated pair would leave it smaller than the table,
  // which the size check after the loop catches.
  std::set<std::pair<std::string_view, std::string_view>> distinct;
  std::size_t cleared = 0;
  for (const auto& [schema, key, locked] : settings::kShortcutTable) {
    distinct.emplace(schema, key);
    // Adds 1 for each entry whose locked value is the cleared list. The preferences carry another
    // value and so do not raise the count.
    cleared += locked == settings::kCleared;
    // Every locked value is one the store takes: a shortcut list or a value of the
    // key's own type, typed as `gsettings set` reads it.
    EXPECT_FALSE(locked.empty()) << schema << " " << key;
    // Looks the entry up again by name, so the search and the table must agree for every pair.
    EXPECT_EQ(settings::table_entry(schema, key)->locked, locked);
  }
  EXPECT_EQ(distinct.size(), settings::kShortcutTable.size());
  EXPECT_EQ(cleared, 51u);
  // These four positions pin the order of the shortcuts: 51 of them fill 0 to 50, so
  // control-center at 50 is the last. An entry inserted or moved among them shows up here even if
  // the total stays right.
  EXPECT_EQ(settings::kShortcutTable.front().key, "switch-applications");
  EXPECT_EQ(settings::kShortcutTable[33].key, "toggle-application-view");
  EXPECT_EQ(settings::kShortcutTable[43].key, "terminal");
  EXPECT_EQ(settings::kShortcutTable[50].key, "control-center");
  // Static workspaces before their number: a dynamic shell would add one back.
  const auto at = [](std::string_view key) {
    // A key that is not found yields the table's size, one past the last index. If
    // dynamic-workspaces were missing, the "less than" check below would therefore fail.
    for (std::size_t i = 0; i < settings::kShortcutTable.size(); ++i)
      if (settings::kShortcutTable[i].key == key) return i;
    return settings::kShortcutTable.size();
  };
  EXPECT_LT(at("dynamic-workspaces"), at("num-workspaces"));
  EXPECT_EQ(settings::table_entry("org.gnome.desktop.wm.preferences", "focus-new-windows")->locked,
            "'strict'");
  // A key outside the table gives a null pointer, so a caller must test the result before using it
  // unless the key is known to be listed.
  EXPECT_EQ(settings::table_entry("org.gnome.desktop.interface", "clock-format"), nullptr);
}

// Dispatches whatever is ready on the default GLib main context until no child is left unreaped.
// Running out of time is not reported, so a test that relies on the reaping checks the count
// afterwards.
void drain_main_context_until_reaped() {
  // The monotonic clock counts microseconds and is not moved by changes of the wall clock, so this
  // is five real seconds.
  const gint64 deadline = g_get_monotonic_time() + 5 * G_TIME_SPAN_SECOND;
  while (process::unreaped_child_count() > 0 && g_get_monotonic_time() < deadline) {
    // FALSE means do not block when nothing is ready; otherwise the deadline might never be looked
    // at again. The 5 ms sleep keeps the loop from spinning.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(5000);
  }
}

std::vector<std::string> gets_in_table_order() {
  // The calls expected before any change: the overlay key, the whole table, then two single keys
  // and one listing. The order here is only for reading; the test sorts both sides before
  // comparing.
  std::vector<std::string> calls = {"[get][org.gnome.mutter][overlay-key]"};
  for (const auto& [schema, key, locked] : settings::kShortcutTable) {
    calls.push_back("[get][" + std::string(schema) + "][" + std::string(key) + "]");
  }
  calls.push_back("[get][org.gnome.desktop.input-sources][xkb-options]");
  calls.push_back("[get][org.gnome.settings-daemon.plugins.power][power-button-action]");
  calls.push_back("[list-recursively][org.gnome.desktop.a11y.keyboard]");
  return calls;
}

// Goes through one lock and one unlock. The logging tool notes the recovery file's contents beside
// each write, which is how the test proves that the record was complete before the store was
// touched.
TEST(Suspension, RecordsEverySavedValueBeforeTheFirstChange) {
  Scratch scratch;
  scratch.logging_gsettings(/*show_state_file=*/true);
  scratch.logging_kill();
  scratch.stand_in("systemd-inhibit", testing::kInhibitorScript);
  scratch.give_value("org.gnome.mutter", "overlay-key", "'Super_R'\n");
  // caps:none is already among the user's options, so the lock has to add just two of its three,
  // and the unlock must bring back this exact list rather than remove all three.
  scratch.give_value("org.gnome.desktop.input-sources", "xkb-options",
                     "['compose:ralt', 'caps:none']\n");
  scratch.give_value("org.gnome.settings-daemon.plugins.power", "power-button-action",
                     "'interactive'\n");
  // Only these two and www below have a value; the read of every other table key fails, and those
  // must be left alone.
  scratch.give_value("org.gnome.desktop.wm.keybindings", "switch-windows", "['<Alt>Tab']\n");
  scratch.give_value("org.gnome.shell.keybindings", "toggle-overview", "['<Super>é']\n");
  // A list holding one empty string is not the same as the empty list the lock writes, so it has
  // to be saved and given back as [''].
  scratch.give_value("org.gnome.settings-daemon.plugins.media-keys", "www", "['']\n");
  // A desktop without AccessX shortcut keys: only the keys it has are written.
  scratch.give_listing("org.gnome.desktop.a11y.keyboard",
                       "org.gnome.desktop.a11y.keyboard mousekeys-enable true\n"
                       "org.gnome.desktop.a11y.keyboard mousekeys-max-speed 750\n");

  ::testing::internal::CaptureStderr();
  ASSERT_EQ(settings::suspend(), settings::Suspension::done);
  auto suspend_lines = testing::lines_of(::testing::internal::GetCapturedStderr());
  // The process id is needed for the expected lines and records below; without it there would be
  // nothing to dereference.
  ASSERT_TRUE(INHIBIT_PID.value.has_value());
  const std::string inhibitor = std::to_string(*INHIBIT_PID.value);

  // No extra settings are left on here, since the power button and the accessibility listing both
  // gave values. Hence the 0, and hence only the bracket to close.
  std::vector<std::string> opening =
      unread_shortcut_lines({"switch-windows", "toggle-overview", "www"}, 0);
  opening.back() += ")";
  // Stops the test before the iterator arithmetic below could run past the end of a shorter list.
  ASSERT_GE(suspend_lines.size(), opening.size());
  EXPECT_EQ(std::vector<std::string>(suspend_lines.begin(), suspend_lines.begin() + opening.size()),
            opening);
  // With the machine-dependent opening gone, the lines that remain are the same on every machine
  // and can be compared in full.
  suspend_lines.erase(suspend_lines.begin(), suspend_lines.begin() + opening.size());
  EXPECT_EQ(
      suspend_lines,
      (std::vector<std::string>{
          "[Brixel] saved overlay-key='Super_R'",
          "[Brixel] saved power-button-action='interactive'",
          "[Brixel] disabled gnome overlay-key (status=exit status: 0)",
          "[Brixel] disabled 3 gnome shortcuts",
          "[Brixel] set xkb-options=['compose:ralt', 'caps:none', 'numpad:none', 'srvrkeys:none'] "
          "(status=exit status: 0)",
          "[Brixel] systemd-inhibit holding power-key (pid=" + inhibitor + ")",
          "[Brixel] set power-button-action=nothing (status=exit status: 0)",
          "[Brixel] set a11y mousekeys-enable=false (status=exit status: 0)",
      }));

  // The first part of the record as JSON, with this test's own process id. Saved values are kept
  // as the tool printed them, quotes included, so that they can be passed back unchanged.
  const std::string saved_part =
      "{\"pid\":" + std::to_string(getpid()) +
      R"(,"xkb_options":"['compose:ralt', 'caps:none']","overlay_key":"'Super_R'",)"
      R"("power_button_action":"'interactive'","shortcuts":[)"
      R"({"schema":"org.gnome.desktop.wm.keybindings","key":"switch-windows","value":"['<Alt>Tab']"},)"
      R"({"schema":"org.gnome.shell.keybindings","key":"toggle-overview","value":"['<Super>é']"},)"
      R"({"schema":"org.gnome.settings-daemon.plugins.media-keys","key":"www","value":"['']"}],)";
  const std::string accessibility =
      R"(,"accessibility":[)"
      R"({"schema":"org.gnome.desktop.a11y.keyboard","key":"mousekeys-enable","value":"true"},)"
      R"({"schema":"org.gnome.desktop.a11y.keyboard","key":"mousekeys-max-speed","value":"750"}],)"
      R"("xkb_controls":null})";  // no display here
  // Two versions of the record, differing only in inhibit_pid. The first is written before any
  // change; the second replaces it once the inhibitor runs, so a later start can know which
  // process to end.
  const std::string before_inhibitor = saved_part + "\"inhibit_pid\":null" + accessibility;
  const std::string with_inhibitor = saved_part + "\"inhibit_pid\":" + inhibitor + accessibility;

  // Every read comes first (they run at once, so in any order), then the changes.
  std::vector<std::string> reads = gets_in_table_order();
  // Sorting a copy of both sides ignores the order among the reads, while taking just the first
  // reads.size() calls still proves that no write slipped in between them.
  std::sort(reads.begin(), reads.end());
  const std::vector<std::string> calls = scratch.gsettings_calls();
  ASSERT_GE(calls.size(), reads.size());
  std::vector<std::string> first(calls.begin(), calls.begin() + reads.size());
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, reads);
  std::vector<std::string> expected;
  // The outer brackets belong to the log: "[]" is an empty argument, which is how the overlay key
  // is switched off, while "[[]]" below is an empty list for a shortcut.
  expected.push_back("[set][org.gnome.mutter][overlay-key][] " + before_inhibitor);
  // Only the shortcuts whose read worked: the others are left on.
  for (const char* saved : {"[org.gnome.desktop.wm.keybindings][switch-windows]",
                            "[org.gnome.shell.keybindings][toggle-overview]",
                            "[org.gnome.settings-daemon.plugins.media-keys][www]"}) {
    expected.push_back(std::string("[set]") + saved + "[[]] " + before_inhibitor);
  }
  expected.push_back(
      "[set][org.gnome.desktop.input-sources][xkb-options]"
      "[['compose:ralt', 'caps:none', 'numpad:none', 'srvrkeys:none']] " +
      before_inhibitor);
  // From this write on the record carries the inhibitor's id, so it was saved again after the
  // inhibitor started and before the power button's action changed.
  expected.push_back(
      "[set][org.gnome.settings-daemon.plugins.power][power-button-action][nothing] " +
      with_inhibitor);
  // mousekeys-max-speed is saved with its schema but not written by the lock, so the accessibility
  // listing yields a single write here.
  expected.push_back("[set][org.gnome.desktop.a11y.keyboard][mousekeys-enable][false] " +
                     with_inhibitor);
  EXPECT_EQ(scratch.gsettings_writes(), expected);

  // Empties the log, so that the reads and writes checked from here on belong to the unlock alone.
  std::filesystem::remove(scratch.root() / "gsettings.log");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(settings::restore());
  const auto restore_lines = testing::lines_of(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(restore_lines, (std::vector<std::string>{
                               "[Brixel] restored overlay-key='Super_R'",
                               "[Brixel] restored 3 gnome shortcuts",
                               "[Brixel] restored xkb-options=['compose:ralt', 'caps:none']",
                               "[Brixel] released power-key inhibit (pid=" + inhibitor + ")",
                               "[Brixel] restored power-button-action='interactive'",
                               "[Brixel] restored 2 a11y keys",
                           }));
  // Every write of the unlock must still see the full record. If the program died halfway through,
  // the next start would then find all the values, not just the remaining ones.
  const std::string file = " " + with_inhibitor;
  // Each value written back is read back: a schema at a time, once its last is written.
  EXPECT_EQ(scratch.gsettings_reads(),
            (std::vector<std::string>{
                "[list-recursively][org.gnome.desktop.a11y.keyboard]",
                "[list-recursively][org.gnome.desktop.input-sources]",
                "[list-recursively][org.gnome.desktop.wm.keybindings]",
                "[list-recursively][org.gnome.mutter]",
                "[list-recursively][org.gnome.settings-daemon.plugins.media-keys]",
                "[list-recursively][org.gnome.settings-daemon.plugins.power]",
                "[list-recursively][org.gnome.shell.keybindings]",
            }));
  // Values go back in the order in which the lock changed them. Both saved accessibility keys are
  // written, even the speed that was not changed: two writes, matching "restored 2 a11y keys"
  // above.
  EXPECT_EQ(scratch.gsettings_writes(),
            (std::vector<std::string>{
                "[set][org.gnome.mutter][overlay-key]['Super_R']" + file,
                "[set][org.gnome.desktop.wm.keybindings][switch-windows][['<Alt>Tab']]" + file,
                "[set][org.gnome.shell.keybindings][toggle-overview][['<Super>é']]" + file,
                "[set][org.gnome.settings-daemon.plugins.media-keys][www][['']]" + file,
                "[set][org.gnome.desktop.input-sources][xkb-options][['compose:ralt', "
                "'caps:none']]" +
                    file,
                "[set][org.gnome.settings-daemon.plugins.power][power-button-action]"
                "['interactive']" +
                    file,
                "[set][org.gnome.desktop.a11y.keyboard][mousekeys-enable][true]" + file,
                "[set][org.gnome.desktop.a11y.keyboard][mousekeys-max-speed][750]" + file,
            }));
  // Exactly one signal, sent to the inhibitor that this lock started.
  EXPECT_EQ(scratch.kill_calls(), std::vector<std::string>{inhibitor});
  // The signal only ends the child; its exit still has to be collected, and that happens when the
  // main context runs.
  drain_main_context_until_reaped();
  EXPECT_EQ(process::unreaped_child_count(), 0u);
  // All the saved state must be empty after a full restore, or a second unlock or the next lock
  // could take old values for current ones.
  EXPECT_FALSE(SAVED_OVERLAY_KEY.value || SAVED_XKB_OPTIONS.value ||
               SAVED_POWER_BUTTON_ACTION.value || INHIBIT_PID.value || SAVED_XKB_CONTROLS.value);
  EXPECT_TRUE(SAVED_SHORTCUTS.value.empty());
  EXPECT_TRUE(SAVED_ACCESSIBILITY.value.empty());
}

// A key whose read failed has no saved value: the lock leaves it as it is, the
// unlock and the record leave it alone too, and a line names it.
TEST(Suspension, AKeyWhoseReadFailedIsLeftOnAndAMissingInhibitorIsReported) {
  Scratch scratch;
  // The tool reports exit status 1 for every write. The lock must say so in its lines and still go
  // on.
  scratch.logging_gsettings(/*show_state_file=*/false, /*set_status=*/1);
  scratch.logging_kill();
  scratch.give_value("org.gnome.mutter", "overlay-key", "'Super_R'\n");
  // This is how the tool prints an empty list of strings. The unlock treats it as no saved value
  // and resets the key, instead of setting an empty list.
  scratch.give_value("org.gnome.desktop.input-sources", "xkb-options", "@as []\n");
  setenv("PATH", scratch.bin().c_str(), 1);  // no systemd-inhibit anywhere

  ::testing::internal::CaptureStderr();
  // Still done although the writes fail: both guard keys could be read and the record was written,
  // and neither a failed write nor a missing inhibitor refuses the lock.
  ASSERT_EQ(settings::suspend(), settings::Suspension::done);
  // Read between lock and unlock, because the restore that follows changes or removes the file.
  const std::optional<recovery_file::State> record = recovery_file::read();
  EXPECT_TRUE(settings::restore());
  const auto lines = testing::lines_of(::testing::internal::GetCapturedStderr());
  ASSERT_TRUE(record.has_value());
  // The absent value, rather than an empty one, is what marks a key as not to be written back.
  EXPECT_EQ(record->power_button_action, std::nullopt);  // a heal leaves it alone too
  EXPECT_TRUE(record->shortcuts.empty());
  // The power button's action and the accessibility keys are left on as well.
  std::vector<std::string> opening = unread_shortcut_lines({}, 2);
  // Two settings outside the shortcut table are left on as well, which is the 2 passed above. The
  // accessibility schema is read as one listing, so it counts once and is named as a whole.
  opening.back() +=
      ", org.gnome.settings-daemon.plugins.power power-button-action, "
      "org.gnome.desktop.a11y.keyboard (every key))";
  ASSERT_GE(lines.size(), opening.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + opening.size()), opening);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + opening.size(), lines.end()),
            (std::vector<std::string>{
                "[Brixel] saved overlay-key='Super_R'",
                // Failed writes never read as done.
                "[Brixel] could not disable gnome overlay-key (status=exit status: 1)",
                "[Brixel] disabled 0 gnome shortcuts",
                "[Brixel] could not set xkb-options=['caps:none', 'numpad:none', 'srvrkeys:none'] "
                "(status=exit status: 1)",
                "[Brixel] systemd-inhibit spawn failed: Failed to spawn child process "
                "“systemd-inhibit” (No such file or directory)",
                "[Brixel] restored overlay-key='Super_R'",
                "[Brixel] restored 0 gnome shortcuts",
                "[Brixel] reset xkb-options (no saved value)",
                "[Brixel] restored 0 a11y keys",
            }));
  // Written: the two guard keys, and back; nothing else.
  EXPECT_EQ(scratch.gsettings_writes(),
            (std::vector<std::string>{
                "[set][org.gnome.mutter][overlay-key][]",
                "[set][org.gnome.desktop.input-sources][xkb-options][['caps:none', 'numpad:none', "
                "'srvrkeys:none']]",
                "[set][org.gnome.mutter][overlay-key]['Super_R']",
                "[reset][org.gnome.desktop.input-sources][xkb-options]",
            }));
  // No inhibitor was started, so there is no process to signal.
  EXPECT_TRUE(scratch.kill_calls().empty());
}

// Without the keys that guard the lock itself there is no lock, and nothing changes:
// a store that cannot be read, or no settings tool at all.
TEST(Suspension, UnreadableGuardKeysRefuseTheLockWithNothingTouched) {
  // overlay and xkb say whether each guard key has a value, tool whether a settings program can be
  // found at all. In the last case both values exist, yet the overlay key is the one named, since
  // it is reported first.
  struct Case {
    const char* name;
    bool overlay, xkb, tool;
    const char* line;
  };
  const Case cases[] = {
      {"no overlay key", false, true, true,
       "[Brixel] cannot read org.gnome.mutter overlay-key from the settings store; nothing was "
       "changed"},
      {"no keyboard options", true, false, true,
       "[Brixel] cannot read org.gnome.desktop.input-sources xkb-options from the settings "
       "store; nothing was changed"},
      {"no settings tool", true, true, false,
       "[Brixel] cannot read org.gnome.mutter overlay-key from the settings store; nothing was "
       "changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    scratch.logging_gsettings();
    if (c.overlay) scratch.give_value("org.gnome.mutter", "overlay-key", "'Super_R'\n");
    if (c.xkb) scratch.give_value("org.gnome.desktop.input-sources", "xkb-options", "@as []\n");
    // The path below is narrowed to the test's own folder, so once the tool is deleted the
    // machine's real gsettings cannot take its place.
    if (!c.tool) std::filesystem::remove(scratch.bin() / "gsettings");
    setenv("PATH", scratch.bin().c_str(), 1);
    ::testing::internal::CaptureStderr();
    // Kept in a variable and checked after the capture has ended, so that a wrong result does not
    // leave stderr captured for the next case.
    const settings::Suspension locked = settings::suspend();
    const auto lines = testing::lines_of(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(locked, settings::Suspension::settings_unreadable);
    // Taking the last of no lines would be undefined, so the test stops here if nothing was
    // printed.
    ASSERT_FALSE(lines.empty());
    // Only the last line is compared; lines about other failed reads may come before it.
    EXPECT_EQ(lines.back(), c.line);
    // It is the tool that writes the log, so the check on writes has a meaning only where the tool
    // exists.
    if (c.tool) {
      EXPECT_TRUE(scratch.gsettings_writes().empty());
    }
    // A refusal leaves neither a record nor saved values behind. A leftover file would make the
    // next start try to heal a lock that never took place.
    EXPECT_FALSE(std::filesystem::exists(scratch.state_file()));
    EXPECT_FALSE(SAVED_OVERLAY_KEY.value || SAVED_XKB_OPTIONS.value);
  }
}

TEST(Suspension, AnInhibitorThatEndedAndWasReapedIsNotSignalled) {
  Scratch scratch;
  scratch.logging_gsettings();
  scratch.logging_kill();
  // This inhibitor starts and ends at once, so its process id is recorded although nothing is held
  // for long.
  scratch.stand_in("systemd-inhibit", "#!/bin/sh\nexit 1\n");
  scratch.give_value("org.gnome.mutter", "overlay-key", "'Super_R'\n");
  scratch.give_value("org.gnome.desktop.input-sources", "xkb-options", "['compose:ralt']\n");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(settings::suspend(), settings::Suspension::done);
  ASSERT_TRUE(INHIBIT_PID.value.has_value());
  const std::string inhibitor = std::to_string(*INHIBIT_PID.value);
  // Once a child is reaped, the system may give its number to another process. A signal sent after
  // that could hit a stranger, which is why no kill call is expected below.
  drain_main_context_until_reaped();  // the application's loop would do this
  EXPECT_EQ(process::unreaped_child_count(), 0u);
  EXPECT_TRUE(settings::restore());
  const auto lines = testing::lines_of(::testing::internal::GetCapturedStderr());
  EXPECT_TRUE(scratch.kill_calls().empty());
  // The unlock still reports the release, signal or not, because the inhibitor is gone either way.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[Brixel] released power-key inhibit (pid=" + inhibitor + ")"),
            lines.end());
}

// A user with values of their own for three keys and the defaults elsewhere.
void seed_store(Scratch& scratch) {
  // The values below make five: the overlay key, the keyboard options, the power button's action
  // and two shortcuts. The "of 5" in the later messages counts these. The accessibility schema
  // gets no listing, so its keys are never saved and the tests see "restored 0 a11y keys".
  scratch.stand_in("systemd-inhibit", testing::kInhibitorScript);
  scratch.give_value("org.gnome.mutter", "overlay-key", "'Super_R'\n");
  scratch.give_value("org.gnome.desktop.input-sources", "xkb-options", "['compose:ralt']\n");
  scratch.give_value("org.gnome.settings-daemon.plugins.power", "power-button-action",
                     "'interactive'\n");
  scratch.give_value("org.gnome.desktop.wm.keybindings", "switch-windows", "['<Alt>Tab']\n");
  scratch.give_value("org.gnome.desktop.wm.keybindings", "close", "['<Alt>F4']\n");
}

// Returns the lines printed while `run` works. A failed ASSERT inside the callback leaves only the
// callback, so the capture is still ended here, but the calling test also goes on.
std::vector<std::string> stderr_of(const std::function<void()>& run) {
  ::testing::internal::CaptureStderr();
  run();
  return testing::lines_of(::testing::internal::GetCapturedStderr());
}

// The store takes no writes at the unlock (a full disk, a read-only home): the
// tool still answers 0, so only the read-back can tell. Nothing is claimed, the
// record keeps every value, and the next start gives back all of them.
TEST(CheckedRestore, AStoreThatLosesEveryWriteKeepsTheRecordAndClaimsNothing) {
  Scratch scratch;
  scratch.logging_gsettings();
  seed_store(scratch);
  stderr_of([] { ASSERT_EQ(settings::suspend(), settings::Suspension::done); });
  // A copy of the record as the lock wrote it, to compare with what is left after the failed
  // unlock.
  const std::optional<recovery_file::State> locked = recovery_file::read();
  ASSERT_TRUE(locked.has_value());

  // Swaps the tool only after the lock, so the store holds the lock's values and refuses to let go
  // of them. Exit status 0 means that the tool reports success all the same.
  scratch.logging_gsettings(false, 0, Scratch::Writes::refused);
  bool all_back = true;
  const auto lines = stderr_of([&] { all_back = settings::restore(); });
  EXPECT_FALSE(all_back);
  // Checked first because the lines are then read by index. There is no "restored" line for the
  // overlay key, the keyboard options or the power button.
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[Brixel] restored 0 gnome shortcuts");
  EXPECT_TRUE(lines[1].starts_with("[Brixel] released power-key inhibit"));
  EXPECT_EQ(lines[2], "[Brixel] restored 0 a11y keys");
  // The names follow the order of the writes: overlay key, shortcuts, keyboard options, power
  // button.
  EXPECT_EQ(lines[3],
            "[Brixel] could not give back 5 of 5 values (org.gnome.mutter overlay-key, "
            "org.gnome.desktop.wm.keybindings switch-windows, org.gnome.desktop.wm.keybindings "
            "close, org.gnome.desktop.input-sources xkb-options, "
            "org.gnome.settings-daemon.plugins.power power-button-action); the recovery file "
            "keeps them for the next start");
  const std::optional<recovery_file::State> kept = recovery_file::read();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->overlay_key, locked->overlay_key);
  EXPECT_EQ(kept->xkb_options, locked->xkb_options);
  EXPECT_EQ(kept->power_button_action, locked->power_button_action);
  EXPECT_EQ(kept->shortcuts, locked->shortcuts);
  // given_back names single values that have already returned. None has, so the next start has to
  // write all of them.
  EXPECT_TRUE(kept->given_back.empty());
  // The id is dropped although the values stay: the process has ended, and its number could belong
  // to another one by the next start.
  EXPECT_EQ(kept->inhibit_pid, std::nullopt);  // it was ended

  // The store takes writes again: the next start gives back all five.
  scratch.logging_gsettings();
  // heal_if_dirty works from the file, as a new start would, and answers true when it has put the
  // values back.
  const auto healed = stderr_of([] { EXPECT_TRUE(self_heal::heal_if_dirty()); });
  EXPECT_EQ(healed.back(),
            "[Brixel] self-heal restored xkb, overlay-key, power-action, and 2 shortcuts");
  // The file goes once every value is back; while it exists, a start treats the settings as still
  // changed.
  EXPECT_FALSE(std::filesystem::exists(scratch.state_file()));
  // Looks at the store itself rather than at the messages. The line break is part of what the
  // store keeps for each value.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"org.gnome.mutter.overlay-key", "'Super_R'\n"},
           {"org.gnome.desktop.wm.keybindings.close", "['<Alt>F4']\n"},
           {"org.gnome.desktop.input-sources.xkb-options", "['compose:ralt']\n"}}) {
    EXPECT_EQ(testing::slurp(scratch.root() / "values" / key), value) << key;
  }
}

// One key lost its write: only it stays in the record, and a lock taken before it
// is healed saves it from the record, not the suspended value the store still shows.
TEST(CheckedRestore, OnlyWhatDidNotComeBackStaysAndTheNextLockTakesItFromTheRecord) {
  Scratch scratch;
  scratch.logging_gsettings();
  seed_store(scratch);
  stderr_of([] { ASSERT_EQ(settings::suspend(), settings::Suspension::done); });
  // Set after the lock, so the lock's own empty value did reach the store and the user's value
  // cannot return.
  scratch.lose_writes_of("org.gnome.mutter", "overlay-key");
  bool all_back = true;
  const auto lines = stderr_of([&] { all_back = settings::restore(); });
  EXPECT_FALSE(all_back);
  EXPECT_EQ(lines.front(), "[Brixel] restored 2 gnome shortcuts");  // no overlay-key line
  EXPECT_EQ(lines.back(),
            "[Brixel] could not give back 1 of 5 values (org.gnome.mutter overlay-key); the "
            "recovery file keeps them for the next start");
  const std::optional<recovery_file::State> kept = recovery_file::read();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->overlay_key, "'Super_R'");
  EXPECT_TRUE(kept->shortcuts.empty());
  // The record tracks returned values in two ways. Shortcuts that came back are taken off their
  // list, which is empty here, while single values are named in given_back.
  EXPECT_EQ(kept->given_back, (std::vector<std::string>{"xkb_options", "power_button_action"}));
  // Just the line break: the empty value that the lock wrote is still in place. Saving this as the
  // user's value would lose 'Super_R' for good.
  EXPECT_EQ(testing::slurp(scratch.root() / "values" / "org.gnome.mutter.overlay-key"), "\n");

  // The store still shows ours; the lock saves the user's from the record.
  const auto relock = stderr_of([] { ASSERT_EQ(settings::suspend(), settings::Suspension::done); });
  EXPECT_NE(std::find(relock.begin(), relock.end(), "[Brixel] saved overlay-key='Super_R'"),
            relock.end());
  ASSERT_TRUE(recovery_file::read().has_value());
  EXPECT_EQ(recovery_file::read()->overlay_key, "'Super_R'");
  // This shortcut did come back, so the old record no longer had it; the new lock read it from the
  // store again. The new record thus joins values from both places.
  const std::vector<Shortcut> saved = recovery_file::read()->shortcuts;
  EXPECT_NE(
      std::find(saved.begin(), saved.end(),
                Shortcut{"org.gnome.desktop.wm.keybindings", "switch-windows", "['<Alt>Tab']"}),
      saved.end());
  // Lets writes to the key through again, so the second unlock can finish what the first could
  // not.
  scratch.keep_writes_of("org.gnome.mutter", "overlay-key");
  const auto unlock = stderr_of([] { EXPECT_TRUE(settings::restore()); });
  EXPECT_EQ(unlock.front(), "[Brixel] restored overlay-key='Super_R'");
  EXPECT_EQ(testing::slurp(scratch.root() / "values" / "org.gnome.mutter.overlay-key"),
            "'Super_R'\n");
}

// The keys the user never set go back with "reset", so they keep following the
// schema's default; the record says which they are.
TEST(CheckedRestore, KeysWithoutAValueOfTheUsersOwnAreResetNotSet) {
  Scratch scratch;
  scratch.logging_gsettings();
  seed_store(scratch);
  // The defaults have the same text as the values seeded above. After the unlock the text alone
  // therefore cannot show whether a key was set or reset; the logged calls and the store's answers
  // can.
  scratch.give_default("org.gnome.desktop.wm.keybindings", "close", "['<Alt>F4']\n");
  scratch.give_default("org.gnome.settings-daemon.plugins.power", "power-button-action",
                       "'interactive'\n");
  user_values::replace_store_for_tests([](const SettingKey& k) -> user_values::Answer {
    // An empty answer means that the user has no value of their own for the key. For the other
    // three some value is enough, as its text is still read through the tool.
    if (k.key == "close" || k.key == "power-button-action") return std::optional<std::string>();
    return std::optional<std::string>("(set)");
  });
  stderr_of([] { ASSERT_EQ(settings::suspend(), settings::Suspension::done); });
  ASSERT_TRUE(recovery_file::read().has_value());
  // The record keeps these two apart as defaults, so the choice between set and reset survives a
  // crash and is not made afresh from a store that by then holds the lock's values.
  EXPECT_EQ(recovery_file::read()->defaults,
            (std::vector<SettingKey>{
                {"org.gnome.desktop.wm.keybindings", "close"},
                {"org.gnome.settings-daemon.plugins.power", "power-button-action"}}));
  // Drops the writes of the lock, leaving only those of the unlock to compare.
  std::filesystem::remove(scratch.root() / "gsettings.log");
  // A store that answers truly after the restore: the reset keys hold no value of
  // their own again, the set ones do.
  user_values::replace_store_for_tests([](const SettingKey& k) -> user_values::Answer {
    if (k.key == "close" || k.key == "power-button-action") return std::optional<std::string>();
    return std::optional<std::string>("(set)");
  });
  const auto lines = stderr_of([] { EXPECT_TRUE(settings::restore()); });
  const std::vector<std::string> writes = scratch.gsettings_writes();
  // Five keys, five writes: three are set to the saved text and two are reset. Setting close to
  // ['<Alt>F4'] would look the same today, but would pin the key if the default ever changed.
  EXPECT_EQ(writes, (std::vector<std::string>{
                        "[set][org.gnome.mutter][overlay-key]['Super_R']",
                        "[set][org.gnome.desktop.wm.keybindings][switch-windows][['<Alt>Tab']]",
                        "[reset][org.gnome.desktop.wm.keybindings][close]",
                        "[set][org.gnome.desktop.input-sources][xkb-options][['compose:ralt']]",
                        "[reset][org.gnome.settings-daemon.plugins.power][power-button-action]",
                    }));
  // A reset key is reported with its saved value, in the same words as a key that was set.
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "[Brixel] restored power-button-action='interactive'"),
      lines.end());

  // A key the store still holds a value of its own for after its reset did not come
  // back, even though it prints the same text.
  stderr_of([] { ASSERT_EQ(settings::suspend(), settings::Suspension::done); });
  // Changed after the lock, so close and power-button-action are already recorded as defaults. Now
  // every key seems to hold a value of its own, which is right for the three that were set and
  // wrong for the two that were reset: 2 of 5.
  user_values::replace_store_for_tests(
      [](const SettingKey&) -> user_values::Answer { return std::optional<std::string>("x"); });
  const auto stuck = stderr_of([] { EXPECT_FALSE(settings::restore()); });
  EXPECT_EQ(stuck.back(),
            "[Brixel] could not give back 2 of 5 values (org.gnome.desktop.wm.keybindings close, "
            "org.gnome.settings-daemon.plugins.power power-button-action); the recovery file "
            "keeps them for the next start");
}

// Without a durable record there is no lock: nothing is changed, nothing stays saved.
TEST(Suspension, AnUnwritableRecordRefusesWithNothingTouched) {
  Scratch scratch;
  scratch.logging_gsettings();
  seed_store(scratch);
  // With a plain file at that path no folder can be made below it, and the system answers "Not a
  // directory", which the message passes on.
  testing::spit(scratch.state_home(), "a file where the folder goes");
  // Starts at the opposite of the expected answer, so the check below cannot pass unless suspend
  // really gave its refusal.
  settings::Suspension locked = settings::Suspension::done;
  const auto lines = stderr_of([&] { locked = settings::suspend(); });
  EXPECT_EQ(locked, settings::Suspension::record_unwritable);
  EXPECT_EQ(lines.back(), "[Brixel] cannot create the folder of the recovery file " +
                              scratch.state_file().string() + ": Not a directory");
  // The record comes before the first write, so failing to make it leaves the store just as the
  // user had it.
  EXPECT_TRUE(scratch.gsettings_writes().empty());
  EXPECT_FALSE(SAVED_OVERLAY_KEY.value || SAVED_XKB_OPTIONS.value ||
               SAVED_POWER_BUTTON_ACTION.value || INHIBIT_PID.value);
  // The values had been read by the time the record failed. They must be dropped again, or a later
  // restore would act on a lock that was refused.
  EXPECT_TRUE(SAVED_SHORTCUTS.value.empty() && SAVED_DEFAULTS.value.empty());
  EXPECT_EQ(testing::slurp(scratch.root() / "values" / "org.gnome.mutter.overlay-key"),
            "'Super_R'\n");
}

}  // namespace
}  // namespace brixel::lock
