// A tray icon's menu as a com.canonical.dbusmenu object: the page's menu
// tree as the layout a panel shows, and the panel's events back as
// activations of the page's items. Only items of the icon's own menu can be
// named.
#include <algorithm>
#include <array>

#include "framework/core/tray_sni.h"

namespace fw::core {
namespace {

GVariant* menu_item_properties(const MenuItem* item) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (item == nullptr) {
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&props);
  }
  if (item->kind == MenuItemKind::Separator) {
    g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    return g_variant_builder_end(&props);
  }
  g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menu_label(item->text).c_str()));
  g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item->enabled));
  if (item->kind == MenuItemKind::Check) {
    g_variant_builder_add(&props, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    g_variant_builder_add(&props, "{sv}", "toggle-state", g_variant_new_int32(item->checked ? 1 : 0));
  }
  if (item->kind == MenuItemKind::Submenu)
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&props);
}

// One node of the layout with its children down to `depth` levels (-1: all;
// the tree's own depth bounds the recursion).
GVariant* layout(std::int32_t id, const MenuItem* item, const std::vector<MenuItem>& children, int depth) {
  GVariantBuilder kids;
  g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
  if (depth != 0) {
    for (const auto& child : children)
      g_variant_builder_add(&kids, "v", layout(child.serial, &child, child.items, depth < 0 ? -1 : depth - 1));
  }
  return g_variant_new("(i@a{sv}@av)", id, menu_item_properties(item), g_variant_builder_end(&kids));
}

const MenuItem* menu_item(const TrayIcon& icon, std::int32_t id) {
  if (!icon.menu || id <= 0) return nullptr;
  return icon.menu->tree.find_serial(id);
}

bool known_id(const TrayIcon& icon, std::int32_t id) { return id == 0 || menu_item(icon, id) != nullptr; }

bool is_click(std::int32_t id, const char* event) { return id != 0 && std::string_view(event) == "clicked"; }

void unknown_id(GDBusMethodInvocation* invocation, std::int32_t id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "unknown menu item %d",
                                        id);
}

// A menu event from the host; "clicked" activates the item. Only items of
// this icon's own menu can be named.
bool menu_event(TrayHost& host, const TrayIcon& icon, std::int32_t id, const char* event) {
  if (!known_id(icon, id)) return false;
  if (is_click(id, event)) host.core().menus().activate(id);
  return true;
}

// The menu protocol: one function per method of the interface.
using MenuMethod = void (*)(TrayHost& host, TrayIcon& icon, GVariant* params, GDBusMethodInvocation* invocation);

void get_layout(TrayHost&, TrayIcon& icon, GVariant* params, GDBusMethodInvocation* invocation) {
  gint32 parent = 0, depth = 0;
  GVariant* names = nullptr;
  g_variant_get(params, "(ii@as)", &parent, &depth, &names);
  g_variant_unref(names);
  if (!known_id(icon, parent)) return unknown_id(invocation, parent);
  const MenuItem* item = menu_item(icon, parent);
  static const std::vector<MenuItem> kNone;
  const auto& children = item != nullptr ? item->items : (icon.menu ? icon.menu->tree.items() : kNone);
  g_dbus_method_invocation_return_value(
      invocation,
      g_variant_new("(u@(ia{sv}av))", icon.revision, layout(parent, item, children, depth < 0 ? -1 : depth)));
}

void get_group_properties(TrayHost&, TrayIcon& icon, GVariant* params, GDBusMethodInvocation* invocation) {
  GVariant* ids = nullptr;
  GVariant* names = nullptr;
  g_variant_get(params, "(@ai@as)", &ids, &names);
  gsize n = 0;
  const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
  GVariantBuilder out;
  g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
  for (gsize i = 0; i < std::min<gsize>(n, kMaxGroupIds); ++i) {
    if (!known_id(icon, list[i])) continue;
    g_variant_builder_add(&out, "(i@a{sv})", list[i], menu_item_properties(menu_item(icon, list[i])));
  }
  g_variant_unref(ids);
  g_variant_unref(names);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
}

void get_property(TrayHost&, TrayIcon& icon, GVariant* params, GDBusMethodInvocation* invocation) {
  gint32 id = 0;
  const char* name = nullptr;
  g_variant_get(params, "(i&s)", &id, &name);
  if (!known_id(icon, id)) return unknown_id(invocation, id);
  GVariant* props = menu_item_properties(menu_item(icon, id));
  GVariant* value = g_variant_lookup_value(props, name, nullptr);
  g_variant_unref(g_variant_ref_sink(props));
  if (value == nullptr) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "menu item %d has no property %s", id, name);
    return;
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(@v)", g_variant_new_variant(value)));
  g_variant_unref(value);
}

void on_event(TrayHost& host, TrayIcon& icon, GVariant* params, GDBusMethodInvocation* invocation) {
  gint32 id = 0;
  const char* event = nullptr;
  GVariant* data = nullptr;
  guint32 timestamp = 0;
  g_variant_get(params, "(i&s@vu)", &id, &event, &data, &timestamp);
  g_variant_unref(data);
  if (!menu_event(host, icon, id, event)) return unknown_id(invocation, id);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// A panel sends what one person did, which is one click at most. However
// many events a call carries, it activates one item (the first one clicked):
// one rendering of the menu, one layout signal and one event to the page,
// where a click per event would let a local process hold the window for as
// long as it likes with one call.
void on_event_group(TrayHost& host, TrayIcon& icon, GVariant* params, GDBusMethodInvocation* invocation) {
  GVariant* events = g_variant_get_child_value(params, 0);
  GVariantBuilder errors;
  g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
  const gsize n = std::min<gsize>(g_variant_n_children(events), kMaxGroupIds);
  std::int32_t clicked = 0;
  for (gsize i = 0; i < n; ++i) {
    gint32 id = 0;
    const char* event = nullptr;
    GVariant* data = nullptr;
    guint32 timestamp = 0;
    g_variant_get_child(events, i, "(i&s@vu)", &id, &event, &data, &timestamp);
    if (!known_id(icon, id))
      g_variant_builder_add(&errors, "i", id);
    else if (clicked == 0 && is_click(id, event))
      clicked = id;
    g_variant_unref(data);
  }
  g_variant_unref(events);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
  // Last: the activation may end the icon (a page that removes it on a click).
  if (clicked != 0) host.core().menus().activate(clicked);
}

void about_to_show(TrayHost&, TrayIcon& icon, GVariant* params, GDBusMethodInvocation* invocation) {
  gint32 id = 0;
  g_variant_get(params, "(i)", &id);
  if (!known_id(icon, id)) return unknown_id(invocation, id);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
}

void about_to_show_group(TrayHost&, TrayIcon& icon, GVariant* params, GDBusMethodInvocation* invocation) {
  GVariant* ids = nullptr;
  g_variant_get(params, "(@ai)", &ids);
  gsize n = 0;
  const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
  GVariantBuilder errors;
  g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
  for (gsize i = 0; i < std::min<gsize>(n, kMaxGroupIds); ++i) {
    if (!known_id(icon, list[i])) g_variant_builder_add(&errors, "i", list[i]);
  }
  g_variant_unref(ids);
  g_dbus_method_invocation_return_value(
      invocation,
      g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), g_variant_builder_end(&errors)));
}

struct MenuMethodRow {
  std::string_view name;
  MenuMethod run;
};

constexpr std::array<MenuMethodRow, 7> kMenuMethods{{
    {"GetLayout", get_layout},
    {"GetGroupProperties", get_group_properties},
    {"GetProperty", get_property},
    {"Event", on_event},
    {"EventGroup", on_event_group},
    {"AboutToShow", about_to_show},
    {"AboutToShowGroup", about_to_show_group},
}};

}  // namespace

void menu_method(TrayHost& host, TrayIcon& icon, std::string_view method, GVariant* params,
                 GDBusMethodInvocation* invocation) {
  auto row = std::ranges::find(kMenuMethods, method, &MenuMethodRow::name);
  if (row == kMenuMethods.end()) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          std::string(method).c_str());
    return;
  }
  row->run(host, icon, params, invocation);
}

GVariant* menu_property(std::string_view name) {
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

}  // namespace fw::core
