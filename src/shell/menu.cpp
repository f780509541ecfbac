#include "shell/menu.h"

namespace brixel::shell {

void install_menu_css() {
  // Filled in with the application menu.
}

GtkWidget* build_menu_bar(MenuListener /*listener*/, std::string* /*error*/) {
  // Filled in with the application menu: for now an empty bar.
  return gtk_menu_bar_new();
}

void on_menu_item(const AppHandle& /*app*/, std::string_view /*item_id*/) {}

}  // namespace brixel::shell
