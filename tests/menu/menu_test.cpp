/*
 * Checks the menu bar on real GTK widgets: its structure, the path from a chosen item to the
 * listener, the window's key actions, the style sheet and what the listener does with each id.
 * Bars are built by build_menu_bar with a recording callback and then read back through GTK's own
 * getters. The last test calls on_menu_item directly, with a recording AppHandle and a substitute
 * xdg-open at the front of PATH. GTK must be initialised with a display before the tests run.
 * Style providers added to the default screen stay there for the rest of the process, so the style
 * test depends on no earlier test having installed the sheet.
 */
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "build_config.h"
#include "proc_reader.h"
#include "shell/gobject.h"
#include "shell/links.h"
#include "shell/menu.h"

namespace brixel::shell {
namespace {

// Lists the children in the container's order. The widgets are borrowed and valid only as long as
// the container keeps them; only the list itself is freed.
std::vector<GtkWidget*> children_of(GtkWidget* container) {
  std::vector<GtkWidget*> found;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* l = list; l != nullptr; l = l->next) found.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return found;
}

// Copies the id stored on the widget, so comparisons are by content and the result may outlive the
// item. An item without an id gives "".
std::string item_id(GtkWidget* item) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kMenuItemIdKey));
  return id != nullptr ? id : "";
}

// A plain, enabled text item: exactly a GtkMenuItem (no check, image or separator
// subclass), shown as `text` with the mnemonic `mnemonic`, and beside it the key
// `accel` (0: none) with no modifier.
void expect_plain_item(GtkWidget* widget, const char* text, guint mnemonic, guint accel = 0) {
  SCOPED_TRACE(text);
  // The exact type is compared because GTK_IS_MENU_ITEM would also accept the subclasses. A failed
  // ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(G_OBJECT_TYPE(widget), GTK_TYPE_MENU_ITEM);
  GtkMenuItem* item = GTK_MENU_ITEM(widget);
  EXPECT_TRUE(gtk_menu_item_get_use_underline(item));
  EXPECT_TRUE(gtk_widget_get_sensitive(widget));
  // An accel path would tie the item to GTK's global accelerator map, where a key can be changed
  // from outside the menu.
  EXPECT_EQ(gtk_menu_item_get_accel_path(item), nullptr);
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  ASSERT_TRUE(GTK_IS_ACCEL_LABEL(label));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), text);
  EXPECT_EQ(gtk_label_get_mnemonic_keyval(GTK_LABEL(label)), mnemonic);
  // Both values start at zero, which is also what is expected of an item that shows no key.
  guint key = 0;
  GdkModifierType mods{};
  gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &mods);
  EXPECT_EQ(key, accel);
  EXPECT_EQ(mods, GdkModifierType{});
}

// One expected entry. The mnemonic is a lower-case key value, and accel is the key shown beside
// the text, 0 for none.
struct Item {
  const char* id;
  const char* text;
  guint mnemonic;
  guint accel;
};

struct Menu {
  const char* title;
  guint mnemonic;
  std::vector<Item> items;
};

// Compared index by index, so the order here is the order on screen. Help and How to Use can share
// the letter h, because one is chosen on the bar and the other inside the open menu.
const std::vector<Menu> kExpected = {
    {"Help",
     GDK_KEY_h,
     {{"how_to_use", "How to Use", GDK_KEY_h, GDK_KEY_F1},
      {"support_link", "Support", GDK_KEY_s, 0},
      {"options", "Options…", GDK_KEY_o, 0}}},
    {"About", GDK_KEY_a, {{"about_brixel", "About Brixel", GDK_KEY_a, 0}}},
};

// Compares the whole bar with kExpected. The sizes are asserted before the loops index into both
// sides, so an added or missing entry stops the test instead of reading past an end.
TEST(MenuBar, HelpThenAboutWithPlainItems) {
  std::string error;
  auto bar = build_menu_bar([](std::string_view) {}, &error);
  ASSERT_TRUE(bar) << error;
  ASSERT_EQ(G_OBJECT_TYPE(bar.get()), GTK_TYPE_MENU_BAR);

  const auto headings = children_of(bar.get());
  ASSERT_EQ(headings.size(), kExpected.size());
  for (std::size_t m = 0; m < kExpected.size(); ++m) {
    expect_plain_item(headings[m], kExpected[m].title, kExpected[m].mnemonic);
    GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(headings[m]));
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(G_OBJECT_TYPE(menu), GTK_TYPE_MENU);
    // With no accel group the menu itself binds no keys: F1 beside How to Use is only shown here,
    // and pressing it has to be handled elsewhere.
    EXPECT_EQ(gtk_menu_get_accel_group(GTK_MENU(menu)), nullptr);
    const auto items = children_of(menu);
    ASSERT_EQ(items.size(), kExpected[m].items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Item& expected = kExpected[m].items[i];
      expect_plain_item(items[i], expected.text, expected.mnemonic, expected.accel);
      // The id serves twice: as the item's stored id and as the action's name after the group
      // prefix. For how_to_use the action is "menu.how_to_use".
      EXPECT_EQ(item_id(items[i]), expected.id);
      EXPECT_EQ(gtk_actionable_get_action_name(GTK_ACTIONABLE(items[i])),
                std::string("menu.") + expected.id);
      EXPECT_EQ(gtk_menu_item_get_submenu(GTK_MENU_ITEM(items[i])), nullptr);
    }
  }
}

// The record is held by a shared pointer so that its use count can show at the end whether the bar
// still keeps a copy of the listener.
TEST(MenuBar, ChosenItemsReachTheListenerByIdUntilTheBarGoes) {
  auto chosen = std::make_shared<std::vector<std::string>>();
  std::string error;
  auto bar = build_menu_bar([chosen](std::string_view id) { chosen->emplace_back(id); }, &error);
  ASSERT_TRUE(bar) << error;

  std::vector<std::string> expected;
  for (GtkWidget* heading : children_of(bar.get())) {
    gtk_menu_item_activate(GTK_MENU_ITEM(heading));  // opening a menu chooses nothing
    for (GtkWidget* item : children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(heading)))) {
      gtk_menu_item_activate(GTK_MENU_ITEM(item));
      expected.push_back(item_id(item));
    }
  }
  // The literal list pins the ids and their order. The second comparison ties what the listener
  // received to the ids stored on the activated widgets.
  EXPECT_EQ(*chosen,
            (std::vector<std::string>{"how_to_use", "support_link", "options", "about_brixel"}));
  EXPECT_EQ(*chosen, expected);

  // The bar owns the listener and lets it go with its items.
  bar.reset();
  // One owner left means the test's own pointer; a leaked item or closure would still hold the
  // captured copy and give 2.
  EXPECT_EQ(chosen.use_count(), 1);
}

// The listener is called from a GObject signal, whose C frames an exception must not cross.
// Reaching the last line is the whole proof.
TEST(MenuBar, ListenerFailureDoesNotEscape) {
  std::string error;
  auto bar = build_menu_bar([](std::string_view) { throw std::runtime_error("boom"); }, &error);
  ASSERT_TRUE(bar) << error;
  GtkWidget* help = children_of(bar.get()).front();
  GtkWidget* first = children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(help))).front();
  gtk_menu_item_activate(GTK_MENU_ITEM(first));  // would terminate if it escaped
  SUCCEED();
}

// The window's keys: the bar's actions are the window's too, and "close" and "quit"
// ask the window to close as its close button does (a lock ends on that request).
TEST(MenuKeys, WindowActionsCloseTheWindowAsItsCloseButtonDoes) {
  for (const char* action : {kCloseId, kQuitId}) {
    SCOPED_TRACE(action);
    // The listener captures this vector by reference, so it is declared before the bar and
    // outlives it.
    std::vector<std::string> chosen;
    std::string error;
    auto bar = build_menu_bar([&chosen](std::string_view id) { chosen.emplace_back(id); }, &error);
    ASSERT_TRUE(bar) << error;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), bar.get());
    int close_requests = 0;
    // Counts close requests. Returning TRUE stops GTK's default handling, which would destroy the
    // window while the test still needs it.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer count) {
                       ++*static_cast<int*>(count);
                       return TRUE;  // kept, to look at it
                     }),
                     &close_requests);
    gtk_widget_show_all(window);
    install_menu_keys(GTK_WINDOW(window), bar.get());

    GActionGroup* actions = gtk_widget_get_action_group(window, kMenuActionPrefix);
    ASSERT_NE(actions, nullptr);
    EXPECT_TRUE(g_action_group_has_action(actions, kHowToUseId));
    // A bar action started through the window's group must reach the same listener as a click on
    // the item.
    g_action_group_activate_action(actions, kHowToUseId, nullptr);
    EXPECT_EQ(chosen, std::vector<std::string>{kHowToUseId});
    g_action_group_activate_action(actions, action, nullptr);
    // The request may arrive from the main loop, not from within the activation, so the loop is
    // run until it does. The wait ends after 100 rounds of 10 ms, about a second.
    for (int i = 0; i < 100 && close_requests == 0; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      g_usleep(10000);
    }
    EXPECT_EQ(close_requests, 1);
    // Closing goes to the window alone: the listener still has just the one id from before.
    EXPECT_EQ(chosen, std::vector<std::string>{kHowToUseId});
    // The window refused its close request, so it has to be destroyed here.
    gtk_widget_destroy(window);
  }
}

// --- the style sheet -------------------------------------------------------------

TEST(MenuCss, ExactTextLoadsWithoutError) {
  auto provider = adopt(gtk_css_provider_new());
  // GTK's parser can report a problem through this signal and carry on with the next rule, so the
  // errors are counted besides checking the return value.
  int parse_errors = 0;
  g_signal_connect(provider.get(), "parsing-error",
                   G_CALLBACK(+[](GtkCssProvider*, GtkCssSection*, GError*, gpointer count) {
                     ++*static_cast<int*>(count);
                   }),
                   &parse_errors);
  GError* raw_error = nullptr;
  const gboolean loaded = gtk_css_provider_load_from_data(
      provider.get(), kMenuCss.data(), static_cast<gssize>(kMenuCss.size()), &raw_error);
  GErrorPtr error(raw_error);
  EXPECT_TRUE(loaded) << (error ? error->message : "");
  EXPECT_EQ(parse_errors, 0);
}

// A menu bar title in a window, as the main window holds it.
struct BarTitle {
  GtkWidget* window = gtk_offscreen_window_new();
  GtkWidget* title = gtk_menu_item_new_with_label("Help");
  // The containers take over the new widgets' floating references, so the window owns the bar and
  // the title, and destroying it releases them all.
  BarTitle() {
    GtkWidget* bar = gtk_menu_bar_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), title);
    gtk_container_add(GTK_CONTAINER(window), bar);
  }
  ~BarTitle() { gtk_widget_destroy(window); }

  // Sets the prelight flag, which CSS matches as :hover, in place of a real pointer over the
  // title. The colour comes back as an allocated copy and is freed after its value is taken.
  GdkRGBA hover_background() const {
    gtk_widget_set_state_flags(title, GTK_STATE_FLAG_PRELIGHT, FALSE);
    GtkStyleContext* style = gtk_widget_get_style_context(title);
    GdkRGBA* color = nullptr;
    gtk_style_context_get(style, gtk_style_context_get_state(style), "background-color", &color,
                          nullptr);
    GdkRGBA result = *color;
    gdk_rgba_free(color);
    return result;
  }

  // Looks up the foreground colour the theme defines by name, so the expected tint follows
  // whichever theme is in force.
  GdkRGBA theme_foreground() const {
    GdkRGBA color{};
    EXPECT_TRUE(gtk_style_context_lookup_color(gtk_widget_get_style_context(title),
                                               "theme_fg_color", &color));
    return color;
  }
};

// The screen keeps its own reference to the provider, so the rule stays in force after the local
// pointer is gone. Nothing removes it again.
void add_screen_rule(const char* css, guint priority) {
  auto provider = adopt(gtk_css_provider_new());
  ASSERT_TRUE(gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr));
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                            GTK_STYLE_PROVIDER(provider.get()), priority);
}

// The sheet applies to every window of the screen at application priority: it beats
// a rule just below that priority and yields to one just above. (Each look is taken
// on a new bar, so its style is computed from the providers in force.)
TEST(MenuCss, InstalledForTheScreenAtApplicationPriority) {
  // Makes sure the theme alone does not already give an alpha of 0.08, or the check after the
  // installation would prove nothing.
  EXPECT_NE(BarTitle().hover_background().alpha, 0.08);

  // GTK's application priority is 600, so this opaque red sits at 599. If the sheet did not win
  // over it, the alpha below would be 1 instead of 0.08.
  add_screen_rule("menubar > menuitem:hover { background-color: red; }",
                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION - 1);
  install_menu_css();
  const GdkRGBA tinted = BarTitle().hover_background();
  const GdkRGBA fg = BarTitle().theme_foreground();
  EXPECT_NEAR(tinted.alpha, 0.08, 1e-6);
  EXPECT_NEAR(tinted.red, fg.red, 1e-6);
  EXPECT_NEAR(tinted.green, fg.green, 1e-6);
  EXPECT_NEAR(tinted.blue, fg.blue, 1e-6);

  // At 601 the opaque blue must win over the sheet, which gives exactly 1.0 for both blue and
  // alpha.
  add_screen_rule("menubar > menuitem:hover { background-color: blue; }",
                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  const GdkRGBA overridden = BarTitle().hover_background();
  EXPECT_EQ(overridden.blue, 1.0);
  EXPECT_EQ(overridden.alpha, 1.0);
}

// --- the listener and the opener ---------------------------------------------------

// A directory first on PATH holding a stand-in "xdg-open" that records its arguments
// (NUL-separated, after their count) in one file per run.
class StandInOpener {
 public:
  // The script writes to a hidden file named by its process id and then renames it to run.PID. A
  // rename within one directory is atomic, so a run.* file is complete whenever it is visible. A
  // call with one URL is recorded as 1, NUL, the URL, NUL.
  StandInOpener() : dir_(g_dir_make_tmp("brixel-menu-XXXXXX", nullptr)) {
    const std::string script = "#!/bin/sh\nprintf '%s\\0' \"$#\" \"$@\" > \"" + dir() +
                               "/.$$\" && mv \"" + dir() + "/.$$\" \"" + dir() + "/run.$$\"\n";
    const std::string path = dir() + "/xdg-open";
    std::ofstream(path) << script;
    g_chmod(path.c_str(), 0755);
    // The old PATH is kept behind the new directory, because the script itself needs mv from it.
    old_path_ = g_getenv("PATH") ? g_getenv("PATH") : "";
    g_setenv("PATH", (dir() + ":" + old_path_).c_str(), TRUE);
  }
  ~StandInOpener() {
    g_setenv("PATH", old_path_.c_str(), TRUE);
    // The directory must be empty for g_rmdir, so the script and any unfinished hidden record go
    // too, not just the run.* files.
    for (const auto& name : entries()) g_unlink((dir() + "/" + name).c_str());
    g_rmdir(dir().c_str());
  }

  std::string dir() const { return dir_.get(); }

  // Drops the records of earlier runs but leaves the script in place for the next one.
  void forget() const {
    for (const auto& name : entries()) {
      if (name.starts_with("run.")) g_unlink((dir() + "/" + name).c_str());
    }
  }

  // Returns the arguments of each recorded run, in directory order, which need not be the order of
  // the runs. Splitting at NUL keeps arguments with spaces or line breaks whole.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> found;
    for (const auto& name : entries()) {
      if (!name.starts_with("run.")) continue;
      std::ifstream in(dir() + "/" + name, std::ios::binary);
      std::vector<std::string> fields;
      for (std::string field; std::getline(in, field, '\0');) fields.push_back(field);
      if (fields.empty()) {
        ADD_FAILURE() << "empty record " << name;
        continue;
      }
      // The leading count guards against a cut record: 1, NUL, URL, NUL splits into two fields,
      // and 2 - 1 matches the 1 written by the shell.
      EXPECT_EQ(std::stoul(fields.front()), fields.size() - 1);
      found.emplace_back(fields.begin() + 1, fields.end());
    }
    return found;
  }

 private:
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    GDir* d = g_dir_open(dir().c_str(), 0, nullptr);
    for (const char* n = d ? g_dir_read_name(d) : nullptr; n; n = g_dir_read_name(d)) {
      // The name belongs to the GDir and lasts only until the next read, so it is copied. A
      // directory that cannot be opened gives an empty list.
      names.emplace_back(n);
    }
    if (d) g_dir_close(d);
    return names;
  }

  GCharPtr dir_;
  std::string old_path_;
};

// Our child processes named "xdg-open", zombies included.
int opener_children() {
  int count = 0;
  for (const auto& child : brixel::testing::proc::children_of(getpid())) {
    count += child.name == "xdg-open";
  }
  return count;
}

// Runs the main context (which reaps children) until `done` or about ten seconds.
template <typename Done>
bool spin_until(Done done) {
  // Up to 1000 rounds of 10 ms. Each round first drains all pending events without blocking, and
  // the condition is tested once more after the last round.
  for (int i = 0; i < 1000 && !done(); ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10000);
  }
  return done();
}

// Three ids each send one event with the payload null, and support_link runs the opener instead.
// The empty, upper-case and trailing-space ids must do nothing, which shows that the match is
// exact.
TEST(MenuListener, ActsOnTheThreeIdsOnly) {
  StandInOpener opener;
  std::vector<std::pair<std::string, std::string>> sent;
  AppHandle app([&sent](const std::string& event, const std::string& payload) {
    sent.emplace_back(event, payload);
  });
  using Sent = std::vector<std::pair<std::string, std::string>>;
  using Runs = std::vector<std::vector<std::string>>;
  struct Case {
    const char* id;
    Sent events;
    Runs runs;
  };
  const std::string support = std::string(config::kSupportUrl) + "#linux";
  const Case cases[] = {
      {"how_to_use", {{"show-help", "null"}}, {}},
      {"about_brixel", {{"show-about", "null"}}, {}},
      {"options", {{"show-options", "null"}}, {}},
      {"support_link", {}, {{support}}},
      {"", {}, {}},
      {"HOW_TO_USE", {}, {}},
      {"support_link ", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Both records are emptied for each case, so that what one id did cannot count for the next.
    sent.clear();
    opener.forget();
    on_menu_item(app, c.id);
    // Any opener has been started by now; once it is gone its record is complete.
    ASSERT_TRUE(spin_until([] { return opener_children() == 0; })) << "opener not reaped";
    // Waits in case an event is delivered through the main loop. The comparison after it prints
    // both lists when they differ.
    EXPECT_TRUE(spin_until([&] { return sent == c.events; }));
    EXPECT_EQ(sent, c.events);
    EXPECT_EQ(opener.runs(), c.runs);
  }
}

}  // namespace
}  // namespace brixel::shell
