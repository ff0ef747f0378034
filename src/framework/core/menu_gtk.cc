// The menu area: page menus as GMenu models in the application menu bar (with
// a Help menu at its end), in a window's own menu bar and in pop-ups. Items
// act through the "ornixmenu" action group that every window carries; it is
// not exported on the bus, so only the menus themselves trigger it.
#include "framework/core/menu_gtk.h"

#include <algorithm>

#include "framework/try.h"

namespace fw::core {
namespace {

constexpr const char* kGroup = "ornixmenu";

// Check items get their own action, named "c" followed by the serial, so serial 42 becomes "c42";
// on_check reads the serial back from the name after the "c", and render and forget rebuild the
// same name to find the action again.
std::string check_action(std::int32_t serial) { return "c" + std::to_string(serial); }

// Handles the shared "activate" action. Each plain item targets it with its int32 serial, and a
// missing or mistyped parameter is ignored.
void on_activate(GSimpleAction*, GVariant* parameter, gpointer data) {
  if (parameter == nullptr || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_INT32)) return;
  static_cast<MenuHost*>(data)->activate(g_variant_get_int32(parameter));
}

// Handles every stateful check action. The action carries no parameter, so the serial comes from
// its name ("c42" gives 42); a name not starting with 'c' is ignored.
void on_check(GSimpleAction* action, GVariant*, gpointer data) {
  const char* name = g_action_get_name(G_ACTION(action));
  if (name == nullptr || name[0] != 'c') return;
  static_cast<MenuHost*>(data)->activate(static_cast<std::int32_t>(std::strtol(name + 1, nullptr, 10)));
}

// Builds a GMenu from items, recursing into submenus. Items collect into a section until a
// separator, and each separator closes the section. flush appends only a non-empty section, so [A,
// sep, sep, B] gives two sections and a leading or trailing separator adds nothing.
void fill(GMenu* into, const std::vector<MenuItem>& items) {
  GMenu* section = g_menu_new();
  auto flush = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
      g_menu_append_section(into, nullptr, G_MENU_MODEL(section));
      // The appended section keeps its own reference to the model, so this reference is dropped
      // and a fresh GMenu starts the next section.
      g_object_unref(section);
      section = g_menu_new();
    }
  };
  for (const auto& item : items) {
    if (item.kind == MenuItemKind::Separator) {
      flush();
      continue;
    }
    GMenuItem* entry = g_menu_item_new(menu_label(item.text).c_str(), nullptr);
    switch (item.kind) {
      case MenuItemKind::Submenu: {
        GMenu* sub = g_menu_new();
        fill(sub, item.items);
        g_menu_item_set_submenu(entry, G_MENU_MODEL(sub));
        g_object_unref(sub);
        break;
      }
      case MenuItemKind::Check:
        // No target value: a stateful boolean action named without a target is drawn as a check
        // mark. Its sensitivity comes from the action's enabled flag, which render sets, not from
        // here.
        g_menu_item_set_detailed_action(entry, (std::string(kGroup) + "." + check_action(item.serial)).c_str());
        break;
      default:
        // A disabled item names no action that exists, which menus draw
        // insensitive.
        if (item.enabled)
          g_menu_item_set_action_and_target_value(entry, "ornixmenu.activate", g_variant_new_int32(item.serial));
        else
          g_menu_item_set_detailed_action(entry, "ornixmenu.disabled");
        break;
    }
    g_menu_append_item(section, entry);
    g_object_unref(entry);
  }
  flush();
  g_object_unref(section);
}

// Gathers check items depth-first, including those inside submenus. The pointers point into the
// menu's tree and hold only until that tree changes.
void collect_checks(const std::vector<MenuItem>& items, std::vector<const MenuItem*>& out) {
  for (const auto& item : items) {
    if (item.kind == MenuItemKind::Check) out.push_back(&item);
    collect_checks(item.items, out);
  }
}

}  // namespace

// The model is created once and kept for the menu's whole life. Menu bars and the tray hold this
// one object, and render refills it in place.
Menu::Menu(MenuHost& host, std::string owner_label) : owner(std::move(owner_label)), model(g_menu_new()), host_(host) {}

// Removes this menu's check actions from the shared group and drops it from the host's list before
// the model goes.
Menu::~Menu() {
  host_.forget(this);
  g_menu_remove_all(model);
  g_object_unref(model);
}

// One "activate" action with an int32 parameter serves every plain item of every menu. Check
// actions are added per item by render. The map keeps its own reference, so the local one is
// dropped.
MenuHost::MenuHost(Core& core) : core_(core), actions_(g_simple_action_group_new()), menubar_(g_menu_new()) {
  GSimpleAction* activate = g_simple_action_new("activate", G_VARIANT_TYPE_INT32);
  g_signal_connect(activate, "activate", G_CALLBACK(on_activate), this);
  g_action_map_add_action(G_ACTION_MAP(actions_), G_ACTION(activate));
  g_object_unref(activate);
}

// Menus are released before the action group and menu bar model. A Menu's destructor calls forget,
// which still uses actions_ and menus_.
MenuHost::~MenuHost() {
  app_menu_.reset();
  help_menu_.reset();
  for (auto& [window, shown] : window_menus_) shown.first.reset();
  window_menus_.clear();
  g_object_unref(menubar_);
  g_object_unref(actions_);
}

// Runs after every change to a menu's tree. It refills the model, then makes the set of
// "c<serial>" actions match the tree's current check items. Actions for new checks are created,
// existing ones get the current state and enabled flag, and those whose items are gone are
// removed.
void MenuHost::render(Menu& menu) {
  g_menu_remove_all(menu.model);
  fill(menu.model, menu.tree.items());
  std::vector<const MenuItem*> checks;
  collect_checks(menu.tree.items(), checks);
  std::set<std::int32_t> now;
  for (const MenuItem* item : checks) {
    now.insert(item->serial);
    const std::string name = check_action(item->serial);
    GAction* action = g_action_map_lookup_action(G_ACTION_MAP(actions_), name.c_str());
    if (action == nullptr) {
      GSimpleAction* made = g_simple_action_new_stateful(name.c_str(), nullptr, g_variant_new_boolean(item->checked));
      g_signal_connect(made, "activate", G_CALLBACK(on_check), this);
      g_action_map_add_action(G_ACTION_MAP(actions_), G_ACTION(made));
      g_object_unref(made);
      action = G_ACTION(made);
    }
    g_simple_action_set_state(G_SIMPLE_ACTION(action), g_variant_new_boolean(item->checked));
    g_simple_action_set_enabled(G_SIMPLE_ACTION(action), item->enabled);
  }
  // check_actions holds the serials from the last render. Any that are no longer in the tree lose
  // their action here.
  for (std::int32_t gone : menu.check_actions) {
    if (!now.contains(gone)) g_action_map_remove_action(G_ACTION_MAP(actions_), check_action(gone).c_str());
  }
  menu.check_actions = std::move(now);
  if (changed) changed(menu);
}

// Prunes expired menus, then returns the first live menu whose tree holds the serial, with the
// item through `item`. It returns null when no menu has it.
std::shared_ptr<Menu> MenuHost::find(std::int32_t serial, MenuItem** item) {
  std::erase_if(menus_, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : menus_) {
    auto menu = weak.lock();
    if (!menu) continue;
    if (MenuItem* found = menu->tree.find_serial(serial)) {
      *item = found;
      return menu;
    }
  }
  return nullptr;
}

bool MenuHost::activate(std::int32_t serial) {
  MenuItem* item = nullptr;
  auto menu = find(serial, &item);
  if (!menu || item == nullptr || !item->enabled || item->kind == MenuItemKind::Separator ||
      item->kind == MenuItemKind::Submenu)
    return false;
  Json payload = {{"menu", menu->rid}, {"id", item->id}};
  if (item->kind == MenuItemKind::Check) {
    // A check item's new state is set here, not by GTK. The re-render pushes it to the action
    // state and to the tray through `changed`.
    item->checked = !item->checked;
    payload["checked"] = item->checked;
    render(*menu);
  }
  // Only the menu's owner receives the event. The payload names the menu by rid and the item by
  // its page-given id.
  core_.emit("menu://activated", payload, &menu->owner);
  return true;
}

// When called from ~Menu, the weak pointer to this menu has already expired. The !held test is
// what removes it, along with any other expired entries.
void MenuHost::forget(Menu* menu) {
  for (std::int32_t serial : menu->check_actions)
    g_action_map_remove_action(G_ACTION_MAP(actions_), check_action(serial).c_str());
  menu->check_actions.clear();
  std::erase_if(menus_, [&](const auto& weak) {
    auto held = weak.lock();
    return !held || held.get() == menu;
  });
}

void MenuHost::forget_owner(const std::string& owner) {
  if (app_menu_ && app_menu_->owner == owner) app_menu_.reset();
  if (help_menu_ && help_menu_->owner == owner) help_menu_.reset();
  rebuild_menubar();
  // Windows are collected first because set_window_menu with null erases the map entry, which
  // would invalidate this loop's iterator.
  std::vector<GtkWindow*> windows;
  for (const auto& [window, shown] : window_menus_) {
    if (shown.first->owner == owner) windows.push_back(window);
  }
  for (GtkWindow* window : windows) set_window_menu(window, nullptr);
}

// The app menu is added as a section, so its items become the bar's top-level entries, and Help is
// added last as a submenu. The application menubar is only set or cleared when it switches between
// empty and non-empty. Otherwise the refilled menubar_ model updates the shown bar.
void MenuHost::rebuild_menubar() {
  g_menu_remove_all(menubar_);
  if (app_menu_) g_menu_append_section(menubar_, nullptr, G_MENU_MODEL(app_menu_->model));
  if (help_menu_) g_menu_append_submenu(menubar_, "_Help", G_MENU_MODEL(help_menu_->model));
  GtkApplication* gapp = core_.app().gtk_application();
  if (gapp == nullptr) return;
  const bool empty = !app_menu_ && !help_menu_;
  if (empty && gtk_application_get_menubar(gapp) != nullptr) gtk_application_set_menubar(gapp, nullptr);
  if (!empty && gtk_application_get_menubar(gapp) == nullptr) gtk_application_set_menubar(gapp, G_MENU_MODEL(menubar_));
}

void MenuHost::set_app_menu(std::shared_ptr<Menu> menu) {
  app_menu_ = std::move(menu);
  rebuild_menubar();
}

void MenuHost::set_help_menu(std::shared_ptr<Menu> menu) {
  help_menu_ = std::move(menu);
  rebuild_menubar();
}

// A window already showing a bar either switches the bar to the new model, or with null has the
// bar removed and its entry erased. A window with no bar gets one only when a menu is given.
void MenuHost::set_window_menu(GtkWindow* window, std::shared_ptr<Menu> menu) {
  auto it = window_menus_.find(window);
  if (it != window_menus_.end()) {
    GtkWidget* bar = it->second.second;
    if (menu) {
      gtk_popover_menu_bar_set_menu_model(GTK_POPOVER_MENU_BAR(bar), G_MENU_MODEL(menu->model));
      it->second.first = std::move(menu);
      return;
    }
    if (GtkWidget* box = gtk_widget_get_parent(bar); box != nullptr && GTK_IS_BOX(box))
      gtk_box_remove(GTK_BOX(box), bar);
    window_menus_.erase(it);
    return;
  }
  if (!menu) return;
  // The window's content moves into a box below the bar the first time.
  GtkWidget* content = gtk_window_get_child(window);
  GtkWidget* box = content;
  // If the content is already a box, the bar is prepended into it. Otherwise the content gets its
  // own reference so it survives being unset from the window, and is then placed into a new
  // vertical box.
  if (!GTK_IS_BOX(content)) {
    g_object_ref(content);
    gtk_window_set_child(window, nullptr);
    box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_vexpand(content, TRUE);
    gtk_box_append(GTK_BOX(box), content);
    gtk_window_set_child(window, box);
    g_object_unref(content);
  }
  GtkWidget* bar = gtk_popover_menu_bar_new_from_model(G_MENU_MODEL(menu->model));
  gtk_box_prepend(GTK_BOX(box), bar);
  window_menus_[window] = {std::move(menu), bar};
}

void MenuHostDeleter::operator()(MenuHost* host) const { delete host; }
MenuHost* make_menu_host(Core& core) { return new MenuHost(core); }

// Every window needs this group under "ornixmenu" for the detailed action names built by fill to
// resolve in its bars and pop-ups.
void attach_menu_actions(MenuHost& host, GtkWindow* window) {
  gtk_widget_insert_action_group(GTK_WIDGET(window), kGroup, G_ACTION_GROUP(host.actions()));
}

// ---- commands -----------------------------------------------------------------

namespace {

std::expected<std::shared_ptr<Menu>, std::string> menu_arg(Core& core, const Call& call, std::string_view key) {
  // The resource is looked up under the caller's owner, so a page can only reach its own menus.
  return core.resources().get<Menu>(call.owner, ORNIX_TRY(call.args.id(key)), ResourceKind::Menu);
}

// A menu, or none when the key is null: "set this menu" and "take it away".
std::expected<std::shared_ptr<Menu>, std::string> optional_menu_arg(Core& core, const Call& call,
                                                                    std::string_view key) {
  auto rid = ORNIX_TRY(call.args.optional_id(key));
  if (!rid) return std::shared_ptr<Menu>();
  return core.resources().get<Menu>(call.owner, *rid, ResourceKind::Menu);
}

// next_serial returns 0 once the counter reaches 0x7fffffff. This turns that into nullopt so the
// tree can refuse the insert instead of reusing a serial; serials start at 1.
SerialSource serials(MenuHost& host) {
  return [&host]() -> std::optional<std::int32_t> {
    auto serial = host.next_serial();
    if (serial == 0) return std::nullopt;
    return serial;
  };
}

constexpr const char* kOpenPopup = "ornix-open-popup";

// Clears the view's open-popup mark only if it still points to this popover, because a newer
// pop-up may already have replaced it. The popover stays referenced until the idle callback
// unparents it.
void on_popup_closed(GtkPopover* popover, gpointer) {
  GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(popover));
  if (parent != nullptr && g_object_get_data(G_OBJECT(parent), kOpenPopup) == popover)
    g_object_set_data(G_OBJECT(parent), kOpenPopup, nullptr);
  // Unparent after the signal, from the main loop.
  g_idle_add_once(
      [](gpointer p) {
        gtk_widget_unparent(GTK_WIDGET(p));
        g_object_unref(p);
      },
      g_object_ref(popover));
}

}  // namespace

Result menu_create(Core& core, const Call& call) {
  // If inserting the items fails, this menu is released on return, and ~Menu removes what it
  // registered.
  auto menu = std::make_shared<Menu>(core.menus(), call.owner);
  const Json& items = *ORNIX_TRY(call.args.json("items"));
  if (!items.is_null()) {
    if (auto ok = menu->tree.insert(items, std::nullopt, std::nullopt, serials(core.menus())); !ok)
      return std::unexpected(call.args.error("items", ok.error()));
  }
  // Registering lets activate find the menu by serial. The first render creates its check actions.
  auto rid = ORNIX_TRY(core.resources().add(call.owner, ResourceKind::Menu, menu));
  menu->rid = rid;
  core.menus().register_menu(menu);
  core.menus().render(*menu);
  return Json{{"rid", rid}};
}

Result menu_insert(Core& core, const Call& call) {
  auto menu = ORNIX_TRY(menu_arg(core, call, "rid"));
  auto parent = ORNIX_TRY(call.args.optional_string("parent", kMaxMenuIdBytes));
  // The position is bounded to 0..kMaxMenuItems. When it is absent, no index is passed to the
  // tree.
  auto position = ORNIX_TRY(call.args.optional_integer("position", 0, static_cast<std::int64_t>(kMaxMenuItems)));
  std::optional<std::size_t> at;
  if (position) at = static_cast<std::size_t>(*position);
  const Json& items = *ORNIX_TRY(call.args.json("items"));
  if (auto ok = menu->tree.insert(items, parent, at, serials(core.menus())); !ok)
    return std::unexpected(call.args.error("items", ok.error()));
  core.menus().render(*menu);
  return Json(nullptr);
}

Result menu_remove(Core& core, const Call& call) {
  auto menu = ORNIX_TRY(menu_arg(core, call, "rid"));
  auto id = ORNIX_TRY(call.args.string("id", kMaxMenuIdBytes));
  ORNIX_TRY(menu->tree.remove(id));
  core.menus().render(*menu);
  return Json(nullptr);
}

Result menu_change(Core& core, const Call& call) {
  auto menu = ORNIX_TRY(menu_arg(core, call, "rid"));
  auto id = ORNIX_TRY(call.args.string("id", kMaxMenuIdBytes));
  Json changes = Json::object();
  // Only keys with a non-null value go into `changes`, so a null value leaves that property as it
  // is.
  for (const char* key : {"text", "enabled", "checked"}) {
    if (const Json& v = *ORNIX_TRY(call.args.json(key)); !v.is_null()) changes[key] = v;
  }
  ORNIX_TRY(menu->tree.change(id, changes));
  core.menus().render(*menu);
  return Json(nullptr);
}

Result menu_items(Core& core, const Call& call) { return ORNIX_TRY(menu_arg(core, call, "rid"))->tree.describe(); }

namespace {

// A menu in a menu bar is rebuilt by the toolkit whenever it changes, so it
// stays within what the toolkit builds in time for as long as it lives.
std::expected<std::shared_ptr<Menu>, std::string> menu_bar_arg(Core& core, const Call& call) {
  // A null rid yields an empty pointer, which the setters treat as "remove this menu". Only a real
  // menu is checked against the item limit.
  auto menu = ORNIX_TRY(optional_menu_arg(core, call, "rid"));
  if (menu) ORNIX_TRY(menu->tree.limit(kMaxShownMenuItems, "shown in a menu bar"));
  return menu;
}

}  // namespace

Result menu_set_app_menu(Core& core, const Call& call) {
  core.menus().set_app_menu(ORNIX_TRY(menu_bar_arg(core, call)));
  return Json(nullptr);
}

Result menu_set_help_menu(Core& core, const Call& call) {
  core.menus().set_help_menu(ORNIX_TRY(menu_bar_arg(core, call)));
  return Json(nullptr);
}

Result menu_set_window_menu(Core& core, const Call& call) {
  // A page sets the menu of its own window only.
  core.menus().set_window_menu(call.window->gtk_window(), ORNIX_TRY(menu_bar_arg(core, call)));
  return Json(nullptr);
}

Result menu_popup(Core& core, const Call& call) {
  auto menu = ORNIX_TRY(menu_arg(core, call, "rid"));
  auto x = ORNIX_TRY(call.args.number("x", -1e6, 1e6));
  auto y = ORNIX_TRY(call.args.number("y", -1e6, 1e6));
  ORNIX_TRY(fits(menu->tree, kMaxShownMenuItems, "shown as a pop-up"));
  GtkWidget* view = GTK_WIDGET(call.window->view());
  // The point is in the page's CSS pixels; keep it within the view.
  const int px = std::clamp(static_cast<int>(x), 0, std::max(0, gtk_widget_get_width(view) - 1));
  const int py = std::clamp(static_cast<int>(y), 0, std::max(0, gtk_widget_get_height(view) - 1));
  // One pop-up at a time: a page that pops up in a loop does not stack them.
  if (auto* open = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(view), kOpenPopup)))
    gtk_popover_popdown(GTK_POPOVER(open));
  // The pop-up shows the menu as it is now: the page may go on changing the
  // menu (up to its own limit) while the pop-up is open, and a rebuild of
  // the open pop-up for each change is what the limit above keeps short.
  GMenu* snapshot = g_menu_new();
  fill(snapshot, menu->tree.items());
  GtkWidget* popover = gtk_popover_menu_new_from_model(G_MENU_MODEL(snapshot));
  // The pop-up keeps its own reference to the snapshot model. Later renders refill menu->model,
  // not this copy.
  g_object_unref(snapshot);
  g_object_set_data(G_OBJECT(view), kOpenPopup, popover);
  gtk_widget_set_parent(popover, view);
  // A 1x1 rectangle at the point, with bottom position and start alignment, opens the pop-up
  // downward from the point without an arrow.
  GdkRectangle at{px, py, 1, 1};
  gtk_popover_set_pointing_to(GTK_POPOVER(popover), &at);
  gtk_popover_set_has_arrow(GTK_POPOVER(popover), FALSE);
  gtk_popover_set_position(GTK_POPOVER(popover), GTK_POS_BOTTOM);
  gtk_widget_set_halign(popover, GTK_ALIGN_START);
  g_signal_connect(popover, "closed", G_CALLBACK(on_popup_closed), nullptr);
  gtk_popover_popup(GTK_POPOVER(popover));
  return Json(nullptr);
}

}  // namespace fw::core
