#pragma once
// The application menu bar (Help, About) and its flat style sheet. Main thread only.
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>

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

// The style sheet that flattens the menu bar, byte for byte as it is loaded.
extern const std::string_view kMenuCss;

// Called with the id of each chosen item.
using MenuListener = std::function<void(std::string_view item_id)>;

// Installs kMenuCss for the whole default screen at application priority.
// Failures (sheet not loadable, no default screen) are silent.
void install_menu_css();

// Builds the bar: "Help" (How to Use, Support) then "About" (About Brixel), each
// title and item with the mnemonic of its first letter. Each
// chosen item calls `listener` with its id. On failure returns null with `error`
// naming what could not be created; nothing is left behind.
GObjectPtr<GtkWidget> build_menu_bar(MenuListener listener, std::string* error);

// The listener the application registers: "show-help" and "show-about" go to the
// page, "Support" opens the support page; other ids are ignored. Never fails.
void on_menu_item(const AppHandle& app, std::string_view item_id);

}  // namespace brixel::shell
