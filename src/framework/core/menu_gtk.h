// Menus on GTK: the page's menu resources as menu models, with one action
// group that every window carries, so an item activates the same way from the
// application menu bar, a window's menu bar or a pop-up.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/core/core_gtk.h"
#include "framework/core/menu_tree.h"

namespace fw::core {

class Menu {
 public:
  Menu(MenuHost& host, std::string owner);
  ~Menu();
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  MenuTree tree;
  std::uint64_t rid = 0;
  const std::string owner;
  GMenu* model;  // stable: renderings refill it, so whoever shows it follows
  std::set<std::int32_t> check_actions;

 private:
  MenuHost& host_;
};

class MenuHost {
 public:
  explicit MenuHost(Core& core);
  ~MenuHost();

  // Refills the menu's model and its check actions; tells the watchers.
  void render(Menu& menu);
  // An item of the menu was chosen (by a menu bar, a pop-up or the tray):
  // a check item flips, and the owner's page gets "menu://activated".
  // Items that are gone or disabled do nothing; false then.
  bool activate(std::int32_t serial);
  // A menu that changed; the tray shows the new content.
  std::function<void(const Menu& menu)> changed;

  void forget(Menu* menu);
  void forget_owner(const std::string& owner);
  std::shared_ptr<Menu> find(std::int32_t serial, MenuItem** item);

  GSimpleActionGroup* actions() const { return actions_; }
  Core& core() { return core_; }
  std::int32_t next_serial() { return next_serial_ < 0x7fffffff ? ++next_serial_ : 0; }

  void set_app_menu(std::shared_ptr<Menu> menu);
  void set_help_menu(std::shared_ptr<Menu> menu);
  void set_window_menu(GtkWindow* window, std::shared_ptr<Menu> menu);
  void register_menu(const std::shared_ptr<Menu>& menu) { menus_.push_back(menu); }

 private:
  void rebuild_menubar();

  Core& core_;
  GSimpleActionGroup* actions_;
  GMenu* menubar_;
  std::shared_ptr<Menu> app_menu_, help_menu_;
  std::map<GtkWindow*, std::pair<std::shared_ptr<Menu>, GtkWidget*>> window_menus_;
  std::vector<std::weak_ptr<Menu>> menus_;
  std::int32_t next_serial_ = 0;
};

}  // namespace fw::core
