#pragma once
// The application menu bar (Help, About) and its flat style sheet. Main thread.
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_handle.h"

namespace brixel::shell {

// Called with the id of each chosen item.
using MenuListener = std::function<void(std::string_view item_id)>;

// Installs the style sheet that flattens the menu bar, for the whole screen.
// Failures are silent.
void install_menu_css();

// Builds the menu bar; nullptr with `error` set when an item or menu cannot be made.
GtkWidget* build_menu_bar(MenuListener listener, std::string* error);

// The listener the application registers: acts on the three item ids.
void on_menu_item(const AppHandle& app, std::string_view item_id);

}  // namespace brixel::shell
