#include "shell/menu.h"

#include <array>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>

#include "build_config.h"
#include "common/log_line.h"
#include "events/events.h"
#include "i18n/translations.h"
#include "shell/links.h"

namespace brixel::shell {

// The text between the delimiters is the sheet, byte for byte: it starts with a line
// break and ends with the closing indentation.
const std::string_view kMenuCss = R"css(
        menubar > menuitem,
        menubar > menuitem:hover,
        menubar > menuitem:active,
        menubar > menuitem:selected,
        menubar > menuitem:checked {
            background-image: none;
            background-color: transparent;
            box-shadow: none;
            border: none;
            color: @theme_fg_color;
        }
        menubar > menuitem:hover {
            background-color: alpha(@theme_fg_color, 0.08);
        }
        menubar > menuitem:active,
        menubar > menuitem:selected {
            background-color: alpha(@theme_fg_color, 0.12);
        }
        menu menuitem:hover,
        menu menuitem:selected {
            background-color: alpha(@theme_fg_color, 0.10);
            color: @theme_fg_color;
        }
    )css";

namespace {

struct MenuEntry {
  const char* id;
  const char* label;  // the underscore marks the mnemonic
  guint accel_key;    // 0: none
};

using SharedListener = std::shared_ptr<const MenuListener>;

// Takes ownership of a freshly created (floating) widget, so that a half-built menu
// is released on every way out.
GObjectPtr<GtkWidget> own(GtkWidget* widget) {
  if (widget != nullptr) g_object_ref_sink(widget);
  return GObjectPtr<GtkWidget>(widget);
}

void forward_choice(GSimpleAction* action, GVariant* /*parameter*/, gpointer data) {
  const char* id = g_action_get_name(G_ACTION(action));
  try {
    (**static_cast<const SharedListener*>(data))(id);
  } catch (const std::exception& error) {
    // A listener's failure must not unwind into GLib's signal emission.
    log_line(std::string("menu choice \"") + id + "\" failed: " + error.what());
  } catch (...) {
    log_line(std::string("menu choice \"") + id + "\" failed");
  }
}

void release_listener(gpointer data, GClosure* /*closure*/) {
  std::unique_ptr<const SharedListener> owned(static_cast<const SharedListener*>(data));
}

// The action named by the item's id, in `group`; each holds its own share of the
// listener, so the listener lives as long as any action.
void add_choice(GSimpleActionGroup* group, const char* id, const SharedListener& listener) {
  auto action = adopt(g_simple_action_new(id, nullptr));
  g_signal_connect_data(action.get(), "activate", G_CALLBACK(forward_choice),
                        std::make_unique<SharedListener>(listener).release(), release_listener,
                        GConnectFlags{});
  g_action_map_add_action(G_ACTION_MAP(group), G_ACTION(action.get()));
}

GObjectPtr<GtkWidget> make_item(const MenuEntry& entry) {
  auto item = own(gtk_menu_item_new_with_mnemonic(_(entry.label)));
  if (!item) return item;
  // The ids are string literals, alive for the whole process.
  g_object_set_data(G_OBJECT(item.get()), kMenuItemIdKey, const_cast<char*>(entry.id));
  const std::string action = std::string(kMenuActionPrefix) + "." + entry.id;
  gtk_actionable_set_action_name(GTK_ACTIONABLE(item.get()), action.c_str());
  if (entry.accel_key != 0) {
    // Shown beside the label; the key itself is the application's (install_menu_keys).
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item.get()))),
                              entry.accel_key, GdkModifierType{});
  }
  return item;
}

// Closing goes the way of the window manager's close button, which ends a lock in
// force before the window goes; the program ends with its last window.
void close_window(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer window) {
  gtk_window_close(GTK_WINDOW(window));
}

void quit(GSimpleAction* /*action*/, GVariant* /*parameter*/, gpointer window) {
  GtkApplication* app = gtk_window_get_application(GTK_WINDOW(window));
  if (app == nullptr) return gtk_window_close(GTK_WINDOW(window));
  GList* windows = g_list_copy(gtk_application_get_windows(app));
  for (GList* w = windows; w != nullptr; w = w->next) gtk_window_close(GTK_WINDOW(w->data));
  g_list_free(windows);
}

// A title in the bar with its drop-down menu holding `items`, top to bottom.
GObjectPtr<GtkWidget> make_menu(const char* title, std::initializer_list<GtkWidget*> items) {
  auto menu = own(gtk_menu_new());
  auto heading = own(gtk_menu_item_new_with_mnemonic(_(title)));
  if (!menu || !heading) return nullptr;
  for (GtkWidget* item : items) gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), item);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(heading.get()), menu.get());
  return heading;
}

GObjectPtr<GtkWidget> fail(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
  return nullptr;
}

}  // namespace

void install_menu_css() {
  auto provider = adopt(gtk_css_provider_new());
  GError* raw_error = nullptr;
  if (!gtk_css_provider_load_from_data(provider.get(), kMenuCss.data(),
                                       static_cast<gssize>(kMenuCss.size()), &raw_error)) {
    GErrorPtr dropped(raw_error);  // the menu keeps the theme's look
    return;
  }
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr) return;
  // The screen keeps its own reference; ours goes with `provider`.
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GObjectPtr<GtkWidget> build_menu_bar(MenuListener listener, std::string* error) {
  const auto shared = std::make_shared<const MenuListener>(std::move(listener));
  auto actions = adopt(g_simple_action_group_new());
  // Labels are message ids, translated as each widget is made.
  constexpr std::array<MenuEntry, 4> kItems{{
      // TRANSLATORS: the Help menu's item that shows the first-run help again; the
      // underscore marks the letter that picks it with the keyboard.
      {kHowToUseId, N_("_How to Use"), GDK_KEY_F1},
      // TRANSLATORS: the Help menu's item that opens the support web page.
      {kSupportLinkId, N_("_Support"), 0},
      // TRANSLATORS: the About menu's only item; Brixel is the product's name.
      {kAboutBrixelId, N_("_About Brixel"), 0},
      // TRANSLATORS: the Help menu's item that opens Brixel's options (a time limit,
      // keyboard only, a plain screen, the shortcut); its mnemonic is unique in that menu.
      {kOptionsId, N_("_Options…"), 0},
  }};
  std::array<GObjectPtr<GtkWidget>, kItems.size()> items;
  for (std::size_t i = 0; i < kItems.size(); ++i) {
    add_choice(actions.get(), kItems[i].id, shared);
    items[i] = make_item(kItems[i]);
    if (!items[i]) return fail(error, std::string("cannot create the menu item ") + kItems[i].id);
  }
  // TRANSLATORS: a menu's title in the menu bar; the underscore marks the letter that
  // opens it with Alt, unique in the bar.
  auto about = make_menu(N_("_About"), {items[2].get()});
  if (!about) return fail(error, "cannot create the menu About");
  // TRANSLATORS: a menu's title in the menu bar.
  auto help = make_menu(N_("_Help"), {items[0].get(), items[1].get(), items[3].get()});
  if (!help) return fail(error, "cannot create the menu Help");
  auto bar = own(gtk_menu_bar_new());
  if (!bar) return fail(error, "cannot create the menu bar");
  gtk_menu_shell_append(GTK_MENU_SHELL(bar.get()), help.get());
  gtk_menu_shell_append(GTK_MENU_SHELL(bar.get()), about.get());
  gtk_widget_insert_action_group(bar.get(), kMenuActionPrefix, G_ACTION_GROUP(actions.get()));
  return bar;
}

void install_menu_keys(GtkWindow* window, GtkWidget* bar) {
  GActionGroup* actions = gtk_widget_get_action_group(bar, kMenuActionPrefix);
  if (actions == nullptr || !G_IS_ACTION_MAP(actions)) return;
  const GActionEntry kWindowActions[] = {
      {kQuitId, quit, nullptr, nullptr, nullptr, {}},
      {kCloseId, close_window, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(actions), kWindowActions,
                                  G_N_ELEMENTS(kWindowActions), window);
  // On the window too, so the keys work wherever the focus is (the page, mostly).
  gtk_widget_insert_action_group(GTK_WIDGET(window), kMenuActionPrefix, actions);
  GtkApplication* app = gtk_window_get_application(window);
  if (app == nullptr) return;
  for (const auto& [id, key] : kMenuKeys) {
    const std::string action = std::string(kMenuActionPrefix) + "." + id;
    const char* accels[] = {key, nullptr};
    gtk_application_set_accels_for_action(app, action.c_str(), accels);
  }
}

void on_menu_item(const AppHandle& app, std::string_view item_id) {
  if (item_id == kHowToUseId) {
    app.emit(events::kShowHelp, std::string(events::kNoPayload));
  } else if (item_id == kOptionsId) {
    app.emit(events::kShowOptions, std::string(events::kNoPayload));
  } else if (item_id == kAboutBrixelId) {
    app.emit(events::kShowAbout, std::string(events::kNoPayload));
  } else if (item_id == kSupportLinkId) {
    open_url_internal(std::string(config::kSupportUrl) + "#linux");
  }
}

}  // namespace brixel::shell
