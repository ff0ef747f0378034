// The tray area: each tray icon is a StatusNotifierItem on the session bus
// with its menu as a com.canonical.dbusmenu object, registered with the
// StatusNotifierWatcher that desktop panels (the hosts) run. Without a watcher
// and a registered host there is no tray to show an icon in, and creating one
// fails saying so. Hosts call the item's methods; GDBus checks their argument
// types against the interfaces below before any of them runs.
#include <algorithm>

#include "framework/core/image.h"
#include "framework/core/menu_gtk.h"

namespace fw::core {
namespace {

// Well-known bus name and object path of the watcher that panels run; check_tray and
// register_with_watcher both call it there.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// TrayIcon::signal compares its interface argument with kMenuInterface by pointer, so menu signals
// must pass this constant itself, not an equal string.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Each synchronous call to the bus daemon or the watcher waits up to this many milliseconds, so
// one publish can block its caller for two such waits in check_tray plus one to register.
constexpr int kCallTimeoutMs = 3000;
// Panels draw icons of 16 to 64 pixels; larger images are scaled down.
constexpr int kMaxIconSide = 256;
// Bounds on one call of a host, so a peer cannot make the item work without end.
constexpr std::size_t kMaxGroupIds = 4096;

// GDBus checks each incoming call and property read against this description, so the handlers can
// read params with fixed formats. Only these four item methods and seven menu methods reach
// on_method, and since no property is writable the vtable needs no setter.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)XML";

// Turns a D-Bus error into message text, with the remote error name stripped from the message; a
// null error gives "unknown error". The caller still owns the error and clears it.
std::string dbus_error_text(GError* error) {
  if (error == nullptr) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  return error->message;
}

}  // namespace

class TrayIcon;

// Owns the session-bus connection shared by all tray icons, and the list of published ones. An
// icon answers hosts only after publish, and withdraw undoes that. The list holds weak pointers,
// so the host never keeps an icon alive.
class TrayHost {
 public:
  explicit TrayHost(Core& core);
  ~TrayHost();

  // Checks for a tray, puts the icon on the bus and registers it.
  std::expected<void, std::string> publish(TrayIcon& icon);
  void withdraw(TrayIcon& icon);
  void menu_changed(const Menu& menu);
  Core& core() { return core_; }
  std::vector<std::shared_ptr<TrayIcon>> icons(const std::string& owner);

  GDBusConnection* bus() const { return bus_; }
  GDBusNodeInfo* node() const { return node_; }

 private:
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self);
  std::expected<void, std::string> check_tray();
  std::expected<void, std::string> register_with_watcher(const TrayIcon& icon);

  Core& core_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint watch_ = 0;
  // Unique bus name of the watcher last seen. It is empty until the watcher first appears, and it
  // is never cleared, since no vanish handler is set.
  std::string watcher_owner_;
  // Published icons in publish order. withdraw prunes expired entries.
  std::vector<std::weak_ptr<TrayIcon>> icons_;
  // Counter for object paths. It only grows, so one host never hands out the same path twice, even
  // after failed publishes.
  unsigned next_path_ = 0;
  friend class TrayIcon;
};

// One tray icon: the state that the item and menu properties are built from, plus its two bus
// registrations. It must be owned by a shared_ptr before publish, because the registrations hold
// weak_from_this and on_method treats a pointer that will not lock as a gone icon.
class TrayIcon : public std::enable_shared_from_this<TrayIcon> {
 public:
  TrayIcon(TrayHost& host, std::string owner_label, std::string page_id)
      : owner(std::move(owner_label)), id(std::move(page_id)), host_(host) {}
  // By the time this runs, weak pointers to this icon no longer lock, so the pruning in withdraw
  // drops its entry from the host's list.
  ~TrayIcon() { host_.withdraw(*this); }
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  const std::string owner;
  const std::string id;
  // Resource id, 0 until the create command stores it; find skips icons whose rid is still 0.
  std::uint64_t rid = 0;
  std::string path;  // of the item; its menu is path + "/Menu"
  std::string title, tooltip;
  // Reported as Status: true gives "Active", false gives "Passive".
  bool visible = true;
  std::shared_ptr<Image> icon;
  std::shared_ptr<Menu> menu;
  // Layout revision sent with GetLayout and LayoutUpdated. It starts at 1 and is bumped on every
  // menu change or replacement, so two set_menu calls take it from 1 to 3.
  std::uint32_t revision = 1;
  // Ids from g_dbus_connection_register_object; 0 means not on the bus, and both signal and
  // withdraw test for it.
  guint item_registration = 0, menu_registration = 0;

  // Emits on the item's object, or on path + "/Menu" for the menu interface. Before publish or
  // after withdraw nothing is emitted, and a floating args value is sunk and freed so it does not
  // leak.
  void signal(const char* name, GVariant* args, const char* interface = kItemInterface) {
    if (item_registration == 0) {
      if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
      return;
    }
    std::string object = interface == kMenuInterface ? path + "/Menu" : path;
    g_dbus_connection_emit_signal(host_.bus(), nullptr, object.c_str(), interface, name, args, nullptr);
  }

 private:
  TrayHost& host_;
};

namespace {

// What a registration's user data holds: the icon, for as long as it lives.
struct Registration {
  // Weak, so a registration still on the bus never keeps a destroyed icon alive; the handlers lock
  // it on each call.
  std::weak_ptr<TrayIcon> icon;
  TrayHost* host;
};

// Builds the IconPixmap array: empty when there is no image or no pixels, otherwise one entry of
// width, height and ARGB bytes. An image over kMaxIconSide on either side is scaled, keeping its
// aspect ratio, until its longer side is 256.
GVariant* pixmaps(const std::shared_ptr<Image>& image) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (image && !image->rgba.empty()) {
    int width = static_cast<int>(image->width), height = static_cast<int>(image->height);
    std::vector<std::uint8_t> rgba = image->rgba;
    if (width > kMaxIconSide || height > kMaxIconSide) {
      // For example, 1024x512 gives scale 0.25 and 256x128; 300x10 gives about 0.853 and 256x8; a
      // 1000x1 strip rounds its height to 0, which max(1, …) lifts to 1.
      const double scale = static_cast<double>(kMaxIconSide) / std::max(width, height);
      // Wraps the Image's pixels without copying them: 8 bits per channel with alpha, 4 bytes per
      // pixel in each row. The null destroy function leaves the buffer owned by the Image.
      GdkPixbuf* full = gdk_pixbuf_new_from_data(image->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, width, height,
                                                 width * 4, nullptr, nullptr);
      const int w = std::max(1, static_cast<int>(width * scale)), h = std::max(1, static_cast<int>(height * scale));
      GdkPixbuf* small = gdk_pixbuf_scale_simple(full, w, h, GDK_INTERP_BILINEAR);
      g_object_unref(full);
      // If scaling fails, the full-size pixels and size are kept and sent as they are.
      if (small != nullptr) {
        rgba.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0);
        const guint8* px = gdk_pixbuf_read_pixels(small);
        const int stride = gdk_pixbuf_get_rowstride(small);
        // The scaled pixbuf's rowstride may exceed w*4, so each row is copied on its own into a
        // tightly packed buffer.
        for (int y = 0; y < h; ++y)
          std::copy_n(px + static_cast<std::ptrdiff_t>(y) * stride, static_cast<std::size_t>(w) * 4,
                      rgba.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 4);
        g_object_unref(small);
        width = w;
        height = h;
      }
    }
    // Sends nothing when the byte count is not width*height*4, so an Image whose size does not
    // match yields an empty array.
    if (rgba.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
      // ARGB32 in network byte order.
      std::vector<std::uint8_t> argb(rgba.size());
      // Moves alpha to the front: the RGBA bytes 10,20,30,255 become 255,10,20,30.
      for (std::size_t i = 0; i < rgba.size(); i += 4) {
        argb[i] = rgba[i + 3];
        argb[i + 1] = rgba[i];
        argb[i + 2] = rgba[i + 1];
        argb[i + 3] = rgba[i + 2];
      }
      // The variant copies argb with an element size of 1, so the local vector can go when the
      // scope ends.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&list, "(ii@ay)", width, height, bytes);
    }
  }
  return g_variant_builder_end(&list);
}

// Value of one StatusNotifierItem property, or null for an unknown name, which on_get_property
// reports as an error. Only Id, Title, Status, IconName, IconPixmap, ToolTip and Menu depend on
// the icon; the others are constants.
GVariant* item_property(const TrayIcon& icon, std::string_view name, const std::string& app_id) {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  // An icon created without an id reports the application identifier, so several such icons share
  // one Id.
  if (name == "Id") return g_variant_new_string(icon.id.empty() ? app_id.c_str() : icon.id.c_str());
  if (name == "Title") return g_variant_new_string(icon.title.c_str());
  if (name == "Status") return g_variant_new_string(icon.visible ? "Active" : "Passive");
  if (name == "WindowId") return g_variant_new_int32(0);
  // Without an image of its own the item shows the application's icon,
  // installed under the identifier.
  if (name == "IconName") return g_variant_new_string(icon.icon ? "" : app_id.c_str());
  if (name == "IconPixmap") return pixmaps(icon.icon);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps(nullptr);
  if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
    return g_variant_new_string("");
  if (name == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", pixmaps(nullptr), icon.title.c_str(), icon.tooltip.c_str());
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  // Must match the path where publish registered the menu object.
  if (name == "Menu") return g_variant_new_object_path((icon.path + "/Menu").c_str());
  return nullptr;
}

// ---- the menu over D-Bus ----------------------------------------------------------

GVariant* menu_item_properties(const MenuItem* item) {
  // Properties of one menu node. A null item is the root (id 0) and only declares a submenu. A
  // separator carries only its type. Other items get a label from menu_label and an enabled flag,
  // plus a check state of 1 or 0 for Check kinds and children-display for Submenu kinds.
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
  // Recursive: depth 0 sends the node with no children, 1 adds the direct children as childless
  // nodes, and -1 stays -1 so the whole subtree is sent. Each child's id is its serial.
  GVariantBuilder kids;
  g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
  if (depth != 0) {
    for (const auto& child : children)
      g_variant_builder_add(&kids, "v", layout(child.serial, &child, child.items, depth < 0 ? -1 : depth - 1));
  }
  return g_variant_new("(i@a{sv}@av)", id, menu_item_properties(item), g_variant_builder_end(&kids));
}

// Looks an id up among the serials of the icon's menu. An id of 0 or below, or an icon with no
// menu, gives null; the root, 0, is handled by known_id rather than here.
const MenuItem* menu_item(const TrayIcon& icon, std::int32_t id) {
  if (!icon.menu || id <= 0) return nullptr;
  return icon.menu->tree.find_serial(id);
}

// The rule every menu method applies. 0 (the root) is always valid, even with no menu; a positive
// id is valid only as a serial in this icon's own menu; a negative id never is.
bool known_id(const TrayIcon& icon, std::int32_t id) { return id == 0 || menu_item(icon, id) != nullptr; }

// Answers with InvalidArgs naming the id. Callers return right after it, because an invocation is
// answered once.
void unknown_id(GDBusMethodInvocation* invocation, std::int32_t id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "unknown menu item %d",
                                        id);
}

// A menu event from the host; "clicked" activates the item. Only items of
// this icon's own menu can be named.
bool menu_event(TrayHost& host, const TrayIcon& icon, std::int32_t id, const char* event) {
  // Returns false only for an unknown id, so the caller can report it. A click on the root does
  // nothing, and event names other than "clicked" are accepted and ignored.
  if (!known_id(icon, id)) return false;
  if (std::string_view(event) == "clicked" && id != 0) host.core().menus().activate(id);
  return true;
}

// Dispatches a dbusmenu method by name. GDBus has already checked argument types, so the
// g_variant_get formats match. Each branch answers the invocation once, with a value or an error.
void menu_method(TrayHost& host, TrayIcon& icon, std::string_view method, GVariant* params,
                 GDBusMethodInvocation* invocation) {
  if (method == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    // The requested property names are dropped; every node always carries its full property set.
    g_variant_unref(names);
    if (!known_id(icon, parent)) return unknown_id(invocation, parent);
    const MenuItem* item = menu_item(icon, parent);
    // Empty child list for the root of an icon with no menu, so that children binds to a reference
    // in every case.
    static const std::vector<MenuItem> kNone;
    const auto& children = item != nullptr ? item->items : (icon.menu ? icon.menu->tree.items() : kNone);
    // Every negative depth from the host, for example -5, is passed on as -1, meaning the whole
    // tree.
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(u@(ia{sv}av))", icon.revision, layout(parent, item, children, depth < 0 ? -1 : depth)));
    return;
  }
  if (method == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    gsize n = 0;
    // Reads the packed int32 array in place; list stays valid while ids is held.
    const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    // Only the first kMaxGroupIds ids are looked at. Unknown ones are left out of the answer
    // rather than failing it, and a repeated id appears once for each repetition.
    for (gsize i = 0; i < std::min<gsize>(n, kMaxGroupIds); ++i) {
      if (!known_id(icon, list[i])) continue;
      g_variant_builder_add(&out, "(i@a{sv})", list[i], menu_item_properties(menu_item(icon, list[i])));
    }
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    return;
  }
  if (method == "GetProperty") {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    if (!known_id(icon, id)) return unknown_id(invocation, id);
    // Builds the full property set and picks one name from it, so a name the item lacks, such as
    // toggle-state on a plain item or label on a separator, leads to the error below.
    GVariant* props = menu_item_properties(menu_item(icon, id));
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    // Sinks and frees the floating dictionary. value holds its own reference from the lookup and
    // outlives it.
    g_variant_unref(g_variant_ref_sink(props));
    if (value == nullptr) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "menu item %d has no property %s", id, name);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@v)", g_variant_new_variant(value)));
    g_variant_unref(value);
    return;
  }
  if (method == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    GVariant* data = nullptr;
    guint32 timestamp = 0;
    g_variant_get(params, "(i&s@vu)", &id, &event, &data, &timestamp);
    // The event data and timestamp are not used.
    g_variant_unref(data);
    if (!menu_event(host, icon, id, event)) return unknown_id(invocation, id);
    // A null body gives an empty reply, as Event has no out arguments.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (method == "EventGroup") {
    GVariant* events = g_variant_get_child_value(params, 0);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // Only the first kMaxGroupIds events are handled; the rest are neither activated nor reported.
    const gsize n = std::min<gsize>(g_variant_n_children(events), kMaxGroupIds);
    // The icon may end while an activation runs; hold it for the loop.
    auto self = icon.shared_from_this();
    for (gsize i = 0; i < n; ++i) {
      gint32 id = 0;
      const char* event = nullptr;
      GVariant* data = nullptr;
      guint32 timestamp = 0;
      g_variant_get_child(events, i, "(i&s@vu)", &id, &event, &data, &timestamp);
      // Each known id with "clicked" is activated in order, so one call can activate several
      // items. Unknown ids are collected for idErrors, and the reply is sent only after every
      // activation has run.
      if (!menu_event(host, *self, id, event)) g_variant_builder_add(&errors, "i", id);
      g_variant_unref(data);
    }
    g_variant_unref(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    return;
  }
  if (method == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(params, "(i)", &id);
    if (!known_id(icon, id)) return unknown_id(invocation, id);
    // Always false: GetLayout builds from the current tree on each call, so there is nothing to
    // refresh before the menu opens.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    return;
  }
  if (method == "AboutToShowGroup") {
    GVariant* ids = nullptr;
    g_variant_get(params, "(@ai)", &ids);
    gsize n = 0;
    const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // updatesNeeded is always empty; idErrors holds the unknown ids among the first kMaxGroupIds.
    for (gsize i = 0; i < std::min<gsize>(n, kMaxGroupIds); ++i) {
      if (!known_id(icon, list[i])) g_variant_builder_add(&errors, "i", list[i]);
    }
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_builder_end(&errors)));
    return;
  }
  // Reached only by names not matched above.
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                        std::string(method).c_str());
}

// The menu object's properties are fixed: protocol version 3, left-to-right text, normal status
// and no icon theme paths. Any other name gives null, and with it an UnknownProperty error.
GVariant* menu_property(std::string_view name) {
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  // Fails when the icon's last shared_ptr is gone while its object is still registered; the host
  // then gets UnknownObject.
  auto icon = static_cast<Registration*>(data)->icon.lock();
  if (!icon) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT,
                                          "the tray icon is gone");
    return;
  }
  auto& host = *static_cast<Registration*>(data)->host;
  // Menu calls go to menu_method. Every other call is an item method and is turned into one page
  // event.
  if (std::string_view(interface) == kMenuInterface) return menu_method(host, *icon, method, params, invocation);
  std::string_view name = method;
  // Each event names the icon by its resource id and its page id.
  Json payload = {{"tray", icon->rid}, {"id", icon->id}};
  if (name == "Scroll") {
    gint32 delta = 0;
    const char* orientation = nullptr;
    g_variant_get(params, "(i&s)", &delta, &orientation);
    payload["action"] = "scroll";
    payload["delta"] = delta;
    // Any orientation other than "horizontal" is reported as "vertical", so the page only ever
    // sees these two values.
    payload["orientation"] = std::string_view(orientation) == "horizontal" ? "horizontal" : "vertical";
  } else {
    gint32 x = 0, y = 0;
    g_variant_get(params, "(ii)", &x, &y);
    // The three remaining methods share (ii). ContextMenu is the one left after Activate and
    // SecondaryActivate, so a context-menu request gives action "context-menu" with the host's x
    // and y.
    payload["action"] = name == "Activate" ? "activate" : name == "SecondaryActivate" ? "secondary" : "context-menu";
    payload["x"] = x;
    payload["y"] = y;
  }
  // Emitted with the icon's owner label before the empty reply is sent.
  host.core().emit("tray://activated", payload, &icon->owner);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// A destroyed icon and an unknown name both end here with a null return and the error set.
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* name,
                          GError** error, gpointer data) {
  auto icon = static_cast<Registration*>(data)->icon.lock();
  GVariant* value = nullptr;
  if (icon) {
    if (std::string_view(interface) == kMenuInterface) {
      value = menu_property(name);
    } else {
      auto& host = *static_cast<Registration*>(data)->host;
      // The item properties need the application identifier for the Id and IconName fallbacks.
      value = item_property(*icon, name, host.core().app().config().package.identifier);
    }
  }
  if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

// No set_property handler, since every declared property is read-only.
const GDBusInterfaceVTable kVtable = {on_method, on_get_property, nullptr, {nullptr}};

}  // namespace

TrayHost::TrayHost(Core& core) : core_(core) {
  GError* error = nullptr;
  // If the introspection fails to parse, node_ stays null and publish refuses every icon with "no
  // system tray is available".
  node_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  g_clear_error(&error);
  // Routes each menu change to menu_changed. The destructor clears this hook first, so a later
  // change cannot call into a destroyed host.
  core_.menus().changed = [this](const Menu& menu) { menu_changed(menu); };
}

TrayHost::~TrayHost() {
  core_.menus().changed = nullptr;
  // Stops the watch, then drops the connection reference, then the parsed node; object
  // registrations are not touched here.
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (bus_ != nullptr) g_object_unref(bus_);
  if (node_ != nullptr) g_dbus_node_info_unref(node_);
}

void TrayHost::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  auto* self = static_cast<TrayHost*>(data);
  // The first appearance only records the owner. A later appearance under a different unique name
  // counts as a restart, and because no vanish handler runs, watcher_owner_ keeps the old name
  // across the gap. For example, ":1.40" followed by ":1.77" triggers registering again.
  const bool restarted = !self->watcher_owner_.empty() && self->watcher_owner_ != owner;
  self->watcher_owner_ = owner;
  if (!restarted) return;
  // A panel that restarts forgets its items; tell the new one about ours.
  for (const auto& weak : self->icons_) {
    // Only icons still on the bus register again. A failure is ignored, which leaves that icon
    // unknown to the new watcher.
    if (auto icon = weak.lock(); icon && icon->item_registration != 0) (void)self->register_with_watcher(*icon);
  }
}

// Runs before each publish. It connects to the session bus on first use and starts watching the
// watcher's name once. It then asks the bus daemon whether anyone owns the watcher name, and asks
// the watcher whether a host is registered. Each failure becomes a message beginning "no system
// tray is available".
std::expected<void, std::string> TrayHost::check_tray() {
  if (bus_ == nullptr) {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) {
      std::string text = dbus_error_text(error);
      g_clear_error(&error);
      return std::unexpected("no system tray is available: no session bus (" + text + ")");
    }
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                            nullptr, this, nullptr);
  }
  GError* error = nullptr;
  GVariant* owner =
      g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetNameOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(s)"),
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  // Any failure of GetNameOwner, including an error from the daemon, is read as there being no
  // watcher.
  if (owner == nullptr) {
    g_clear_error(&error);
    return std::unexpected("no system tray is available: nothing on the session bus runs a StatusNotifierWatcher");
  }
  g_variant_unref(owner);
  GVariant* reply =
      g_dbus_connection_call_sync(bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    std::string text = dbus_error_text(error);
    g_clear_error(&error);
    return std::unexpected("no system tray is available: the StatusNotifierWatcher did not answer (" + text + ")");
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // A value that is not a boolean counts as no host.
  const bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  if (!host)
    return std::unexpected("no system tray is available: no tray host is registered with the StatusNotifierWatcher");
  return {};
}

// Sends the item's object path. The reply's type is not checked; only success or failure matters.
std::expected<void, std::string> TrayHost::register_with_watcher(const TrayIcon& icon) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, kWatcherName, kWatcherPath, kWatcherName,
                                                "RegisterStatusNotifierItem", g_variant_new("(s)", icon.path.c_str()),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    std::string text = dbus_error_text(error);
    g_clear_error(&error);
    return std::unexpected("the tray did not take the icon: " + text);
  }
  g_variant_unref(reply);
  return {};
}

// Order matters: tray check, item object, menu object (only once the item is registered), watcher
// registration, and only then the host list. Any failure withdraws whatever was registered, so a
// failed publish leaves nothing on the bus. The path number is used up even on failure, so after a
// failed icon1 the next icon gets icon2.
std::expected<void, std::string> TrayHost::publish(TrayIcon& icon) {
  if (node_ == nullptr) return std::unexpected("no system tray is available");
  if (auto ok = check_tray(); !ok) return ok;
  icon.path = "/StatusNotifierItem/icon" + std::to_string(++next_path_);
  GError* error = nullptr;
  // Each registration gets its own Registration, which GDBus frees through the destroy callback
  // when the object is unregistered. Both registrations share one error slot, which holds the
  // message of the one that failed.
  auto object = [&](const std::string& path, GDBusInterfaceInfo* info) {
    return g_dbus_connection_register_object(
        bus_, path.c_str(), info, &kVtable, new Registration{.icon = icon.weak_from_this(), .host = this},
        [](gpointer p) { delete static_cast<Registration*>(p); }, &error);
  };
  icon.item_registration = object(icon.path, g_dbus_node_info_lookup_interface(node_, kItemInterface));
  if (icon.item_registration != 0)
    icon.menu_registration = object(icon.path + "/Menu", g_dbus_node_info_lookup_interface(node_, kMenuInterface));
  if (icon.item_registration == 0 || icon.menu_registration == 0) {
    std::string text = dbus_error_text(error);
    g_clear_error(&error);
    withdraw(icon);
    return std::unexpected("the tray icon could not be put on the bus: " + text);
  }
  if (auto ok = register_with_watcher(icon); !ok) {
    withdraw(icon);
    return ok;
  }
  icons_.push_back(icon.weak_from_this());
  return {};
}

// Unregisters the menu object and then the item object. Both ids are zeroed, so a second call
// makes no bus calls. The list pass also drops every expired entry, not only this icon.
void TrayHost::withdraw(TrayIcon& icon) {
  // Hosts drop an item whose objects are gone from the bus.
  if (icon.menu_registration != 0) g_dbus_connection_unregister_object(bus_, icon.menu_registration);
  if (icon.item_registration != 0) g_dbus_connection_unregister_object(bus_, icon.item_registration);
  icon.menu_registration = icon.item_registration = 0;
  std::erase_if(icons_, [&](const auto& weak) {
    auto held = weak.lock();
    return !held || held.get() == &icon;
  });
}

// Only icons showing this exact Menu object, compared by address, get a new revision and a
// LayoutUpdated for the root (parent 0), which covers the whole tree.
void TrayHost::menu_changed(const Menu& menu) {
  for (const auto& weak : icons_) {
    auto icon = weak.lock();
    if (!icon || icon->menu.get() != &menu) continue;
    ++icon->revision;
    icon->signal("LayoutUpdated", g_variant_new("(ui)", icon->revision, 0), kMenuInterface);
  }
}

// Live icons of one owner, in publish order. Published icons whose rid is not yet set are
// included.
std::vector<std::shared_ptr<TrayIcon>> TrayHost::icons(const std::string& owner) {
  std::vector<std::shared_ptr<TrayIcon>> out;
  for (const auto& weak : icons_) {
    if (auto icon = weak.lock(); icon && icon->owner == owner) out.push_back(icon);
  }
  return out;
}

void TrayHostDeleter::operator()(TrayHost* host) const { delete host; }
TrayHost* make_tray_host(Core& core) { return new TrayHost(core); }

// ---- commands -------------------------------------------------------------------

namespace {

// Passed as the limit when title and tooltip strings are read.
constexpr std::size_t kMaxTrayTextBytes = 1024;

// Resolves the required "rid" argument to a tray resource, looked up under call.owner.
std::expected<std::shared_ptr<TrayIcon>, std::string> tray_arg(Core& core, const Call& call) {
  auto rid = call.args.id("rid");
  if (!rid) return std::unexpected(rid.error());
  return core.resources().get<TrayIcon>(call.owner, *rid, ResourceKind::Tray);
}

// An absent "icon" gives an empty pointer, meaning no image, and the item then shows the
// application's icon by name. Otherwise the id is looked up as an Image resource under the same
// owner.
std::expected<std::shared_ptr<Image>, std::string> icon_arg(Core& core, const Call& call) {
  auto rid = call.args.optional_id("icon");
  if (!rid) return std::unexpected(rid.error());
  if (!*rid) return std::shared_ptr<Image>();
  return core.resources().get<Image>(call.owner, **rid, ResourceKind::Image);
}

// An absent "menu" gives an empty pointer, and the layout is then only the root, with no children.
std::expected<std::shared_ptr<Menu>, std::string> tray_menu_arg(Core& core, const Call& call) {
  auto rid = call.args.optional_id("menu");
  if (!rid) return std::unexpected(rid.error());
  if (!*rid) return std::shared_ptr<Menu>();
  return core.resources().get<Menu>(call.owner, **rid, ResourceKind::Menu);
}

using TraySetter = Result (*)(Core&, const Call&, TrayIcon&);

// Wraps a setter so that each tray command using it resolves its icon first, and fails with the
// lookup error before the setter runs.
Command tray_setter(TraySetter setter) {
  return [setter](Core& core, const Call& call) -> Result {
    auto icon = tray_arg(core, call);
    if (!icon) return std::unexpected(icon.error());
    return setter(core, call, **icon);
  };
}

}  // namespace

void add_tray_commands(CommandTable& table) {
  // Checks run in this order: arguments, the referenced image and menu, id uniqueness, the
  // resource limit, then publish, then the resource table entry.
  table["plugin:tray|create"] = [](Core& core, const Call& call) -> Result {
    auto id = call.args.optional_string("id", 256);
    if (!id) return std::unexpected(id.error());
    auto title = call.args.optional_string("title", kMaxTrayTextBytes);
    if (!title) return std::unexpected(title.error());
    auto tooltip = call.args.optional_string("tooltip", kMaxTrayTextBytes);
    if (!tooltip) return std::unexpected(tooltip.error());
    auto visible = call.args.optional_boolean("visible");
    if (!visible) return std::unexpected(visible.error());
    auto image = icon_arg(core, call);
    if (!image) return std::unexpected(image.error());
    auto menu = tray_menu_arg(core, call);
    if (!menu) return std::unexpected(menu.error());
    // Uniqueness is checked only for non-empty ids and only among this owner's icons; several
    // icons may have no id.
    if (id->has_value() && !(*id)->empty()) {
      for (const auto& other : core.tray().icons(call.owner)) {
        if (other->id == **id) return std::unexpected("a tray icon with the id `" + **id + "` exists");
      }
    }
    auto icon = std::make_shared<TrayIcon>(core.tray(), call.owner, id->value_or(""));
    icon->title = title->value_or("");
    icon->tooltip = tooltip->value_or("");
    icon->visible = visible->value_or(true);
    icon->icon = std::move(*image);
    icon->menu = std::move(*menu);
    // Checked before publish, so a full table does not put an icon on the bus only to drop it.
    if (core.resources().count(call.owner) >= ResourceTable::kMaxPerOwner)
      return std::unexpected("too many framework resources are open (" + std::to_string(ResourceTable::kMaxPerOwner) +
                             ")");
    if (auto ok = core.tray().publish(*icon); !ok) return std::unexpected(ok.error());
    // If add fails, returning drops the last shared_ptr, and the destructor withdraws the icon
    // from the bus.
    auto rid = core.resources().add(call.owner, ResourceKind::Tray, icon);
    if (!rid) return std::unexpected(rid.error());
    // Set only after add succeeds, which is when find starts returning this icon.
    icon->rid = *rid;
    return Json{{"rid", *rid}};
  };
  table["plugin:tray|find"] = [](Core& core, const Call& call) -> Result {
    auto id = call.args.string("id", 256);
    if (!id) return std::unexpected(id.error());
    for (const auto& icon : core.tray().icons(call.owner)) {
      // Skips icons whose create has not yet stored a resource id.
      if (icon->id == *id && icon->rid != 0) return Json(icon->rid);
    }
    return Json(nullptr);
  };
  table["plugin:tray|remove"] = tray_setter([](Core& core, const Call& call, TrayIcon& icon) -> Result {
    // The icon is removed only through the resource table; no bus call is made here.
    auto closed = core.resources().close(call.owner, icon.rid);
    if (!closed) return std::unexpected(closed.error());
    return Json(nullptr);
  });
  table["plugin:tray|set_icon"] = tray_setter([](Core& core, const Call& call, TrayIcon& icon) -> Result {
    auto image = icon_arg(core, call);
    if (!image) return std::unexpected(image.error());
    icon.icon = std::move(*image);
    // NewIcon carries no arguments; the new image is served through IconPixmap and IconName.
    icon.signal("NewIcon", nullptr);
    return Json(nullptr);
  });
  table["plugin:tray|set_menu"] = tray_setter([](Core& core, const Call& call, TrayIcon& icon) -> Result {
    auto menu = tray_menu_arg(core, call);
    if (!menu) return std::unexpected(menu.error());
    // Passing no menu leaves only the root. The revision bump and LayoutUpdated for parent 0 tell
    // hosts to fetch the new tree.
    icon.menu = std::move(*menu);
    ++icon.revision;
    icon.signal("LayoutUpdated", g_variant_new("(ui)", icon.revision, 0), kMenuInterface);
    return Json(nullptr);
  });
  table["plugin:tray|set_title"] = tray_setter([](Core&, const Call& call, TrayIcon& icon) -> Result {
    auto title = call.args.optional_string("title", kMaxTrayTextBytes);
    if (!title) return std::unexpected(title.error());
    icon.title = title->value_or("");
    // The ToolTip property includes the title, so a title change is announced on both signals.
    icon.signal("NewTitle", nullptr);
    icon.signal("NewToolTip", nullptr);
    return Json(nullptr);
  });
  table["plugin:tray|set_tooltip"] = tray_setter([](Core&, const Call& call, TrayIcon& icon) -> Result {
    auto tooltip = call.args.optional_string("tooltip", kMaxTrayTextBytes);
    if (!tooltip) return std::unexpected(tooltip.error());
    icon.tooltip = tooltip->value_or("");
    icon.signal("NewToolTip", nullptr);
    return Json(nullptr);
  });
  table["plugin:tray|set_visible"] = tray_setter([](Core&, const Call& call, TrayIcon& icon) -> Result {
    // Unlike in create, visible is required here.
    auto visible = call.args.boolean("visible");
    if (!visible) return std::unexpected(visible.error());
    icon.visible = *visible;
    // NewStatus carries the new value, "Active" or "Passive", matching the Status property.
    icon.signal("NewStatus", g_variant_new("(s)", icon.visible ? "Active" : "Passive"));
    return Json(nullptr);
  });
}

}  // namespace fw::core
