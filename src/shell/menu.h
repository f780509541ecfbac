#pragma once
// The application menu bar (Help, About) and its flat style sheet. Main thread only.
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "events/app_handle.h"
#include "shell/gobject.h"

namespace brixel::shell {

using events::AppHandle;

// The key under which every item widget carries its id (a static C string).
inline constexpr const char* kMenuItemIdKey = "brixel-item-id";

// The item ids the listener acts on.
inline constexpr char kHowToUseId[] = "how_to_use";
inline constexpr char kSupportLinkId[] = "support_link";
inline constexpr char kAboutBrixelId[] = "about_brixel";
inline constexpr char kOptionsId[] = "options";

// Every item activates the action of its id in the group of this prefix, which also
// holds the window's two keys-only actions.
inline constexpr char kMenuActionPrefix[] = "menu";
inline constexpr char kQuitId[] = "quit";
inline constexpr char kCloseId[] = "close";

// The application's keys, by action id (GTK accelerator syntax).
inline constexpr std::pair<const char*, const char*> kMenuKeys[] = {
    {kHowToUseId, "F1"},
    {kQuitId, "<Control>q"},
    {kCloseId, "<Control>w"},
};

// The style sheet that flattens the menu bar, byte for byte as it is loaded.
extern const std::string_view kMenuCss;

// Called with the id of each chosen item.
using MenuListener = std::function<void(std::string_view item_id)>;

// Installs kMenuCss for the whole default screen at application priority.
// Failures (sheet not loadable, no default screen) are silent.
void install_menu_css();

// Builds the bar: "Help" (How to Use, shown with F1; Support; Options…) then "About" (About
// Brixel), each title and item with the mnemonic of its first letter. Each item's
// action calls `listener` with its id. On failure returns null with `error` naming
// what could not be created; nothing is left behind.
GObjectPtr<GtkWidget> build_menu_bar(MenuListener listener, std::string* error);

// Makes the bar's actions the window's too, adds "quit" and "close" (each closes
// windows as the window manager's close button does, so a lock in force ends first)
// and gives the application's keys to them: F1 the help, Ctrl+Q quits, Ctrl+W closes
// the window. Without an application the actions are there but no key.
void install_menu_keys(GtkWindow* window, GtkWidget* bar);

// The listener the application registers: "show-help", "show-options" and "show-about" go to the
// page, "Support" opens the support page; other ids are ignored. Never fails.
void on_menu_item(const AppHandle& app, std::string_view item_id);

}  // namespace brixel::shell
