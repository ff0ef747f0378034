// The tray item: each tray icon is a StatusNotifierItem on the session bus,
// registered with the StatusNotifierWatcher that desktop panels (the hosts)
// run. Without a watcher and a registered host there is no tray to show an
// icon in, and creating one fails saying so. Hosts call the item's methods;
// GDBus checks their argument types against the interfaces below before any
// of them runs.
#include <algorithm>

#include "framework/core/pixels.h"
#include "framework/core/tray_sni.h"

namespace fw::core {
namespace {

// The watcher's well-known name; it serves both as a call destination and as the interface name in
// watcher calls.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Each bus call made while publishing waits at most this many milliseconds.
constexpr int kCallTimeoutMs = 3000;
// Panels draw icons of 16 to 64 pixels; larger images are scaled down.
constexpr int kMaxIconSide = 256;

// GDBus checks hosts' arguments against this data. put_on_bus registers the two interfaces it
// finds here under kItemInterface and kMenuInterface.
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

// Strips the remote-error prefix so the page sees only the message; a null error gives fixed text.
std::string dbus_error_text(GError* error) {
  if (error == nullptr) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  return error->message;
}

// What a registration's user data holds: the icon, for as long as it lives.
struct Registration {
  // Held weakly, so a registration that outlives its icon answers that the icon is gone instead of
  // reaching freed memory.
  std::weak_ptr<TrayIcon> icon;
  TrayHost* host;
};

// The image at most kMaxIconSide on a side. A large image is first sampled
// down to a few times that (which reads only the pixels it keeps), so that
// the filter's work does not grow with the page's image.
GVariant* pixmaps(const std::shared_ptr<Image>& image) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (image && !image->rgba.empty()) {
    int width = static_cast<int>(image->width), height = static_cast<int>(image->height);
    std::span<const std::uint8_t> rgba = image->rgba;
    std::vector<std::uint8_t> scaled;
    // Only images over kMaxIconSide on a side are scaled; smaller ones go straight to conversion.
    if (width > kMaxIconSide || height > kMaxIconSide) {
      auto fit = [&](int side) {
        const double scale = static_cast<double>(side) / std::max(width, height);
        // fit keeps the aspect ratio and at least one pixel a side. Fitting 2048×1024 to 256 uses
        // scale 0.125 and gives 256×128, while 2048×4 gives 256×1.
        return std::pair{std::max(1, static_cast<int>(width * scale)), std::max(1, static_cast<int>(height * scale))};
      };
      // The pixbuf wraps the page's bytes without copying and with no destroy function, with rows
      // of exactly width × 4 bytes. It is released within this call, before the image can go.
      GdkPixbuf* full = gdk_pixbuf_new_from_data(image->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, width, height,
                                                 width * 4, nullptr, nullptr);
      GdkPixbuf* sampled = full;
      // Over 1024 on a side, a nearest-neighbour pass down to 1024 comes first. For example,
      // 8192×4096 becomes 1024×512 and then 256×128, so the bilinear pass never reads a huge
      // image.
      if (std::max(width, height) > 4 * kMaxIconSide) {
        const auto [w, h] = fit(4 * kMaxIconSide);
        sampled = gdk_pixbuf_scale_simple(full, w, h, GDK_INTERP_NEAREST);
      }
      const auto [w, h] = fit(kMaxIconSide);
      GdkPixbuf* small = sampled != nullptr ? gdk_pixbuf_scale_simple(sampled, w, h, GDK_INTERP_BILINEAR) : nullptr;
      // sampled equals full when no first pass ran, so full is released exactly once.
      if (sampled != nullptr && sampled != full) g_object_unref(sampled);
      g_object_unref(full);
      // A failed scale leaves the pixmap list empty.
      if (small == nullptr) return g_variant_builder_end(&list);
      // Rows are copied one by one because the pixbuf's rowstride may pad each row beyond w × 4
      // bytes.
      scaled.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0);
      const guint8* px = gdk_pixbuf_read_pixels(small);
      const int stride = gdk_pixbuf_get_rowstride(small);
      for (int y = 0; y < h; ++y)
        std::copy_n(px + static_cast<std::ptrdiff_t>(y) * stride, static_cast<std::size_t>(w) * 4,
                    scaled.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 4);
      g_object_unref(small);
      width = w;
      height = h;
      rgba = scaled;
    }
    // Conversion fails only when the size and the byte count disagree, and then the list stays
    // empty.
    if (auto argb = argb32_from_rgba(rgba, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height))) {
      // The bytes are copied into the new variant, so argb may end with this block.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb->data(), argb->size(), 1);
      // "@ay" takes the prepared variant as it is, and the builder takes over its floating
      // reference.
      g_variant_builder_add(&list, "(ii@ay)", width, height, bytes);
    }
  }
  return g_variant_builder_end(&list);
}

// Gives a new value for each known name and null for any other, which on_get_property turns into
// an UnknownProperty error.
GVariant* item_property(const TrayIcon& icon, std::string_view name, const std::string& app_id) {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  // An icon without its own id reports the application identifier.
  if (name == "Id") return g_variant_new_string(icon.id.empty() ? app_id.c_str() : icon.id.c_str());
  if (name == "Title") return g_variant_new_string(icon.title.c_str());
  if (name == "Status") return g_variant_new_string(icon.visible ? "Active" : "Passive");
  if (name == "WindowId") return g_variant_new_int32(0);
  // Without an image of its own the item shows the application's icon,
  // installed under the identifier.
  if (name == "IconName") return g_variant_new_string(icon.icon ? "" : app_id.c_str());
  // pixmap() caches the conversion, so repeated reads do not scale the image again.
  if (name == "IconPixmap") return icon.pixmap();
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps(nullptr);
  if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
    return g_variant_new_string("");
  if (name == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", pixmaps(nullptr), icon.title.c_str(), icon.tooltip.c_str());
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  // put_on_bus registers the menu object at this same path.
  if (name == "Menu") return g_variant_new_object_path((icon.path + "/Menu").c_str());
  return nullptr;
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  // The icon may have ended while its bus objects remain; the host then gets UnknownObject.
  auto icon = static_cast<Registration*>(data)->icon.lock();
  if (!icon) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT,
                                          "the tray icon is gone");
    return;
  }
  auto& host = *static_cast<Registration*>(data)->host;
  // Menu calls go to menu_method; the item methods become a page event.
  if (std::string_view(interface) == kMenuInterface) return menu_method(host, *icon, method, params, invocation);
  std::string_view name = method;
  Json payload = {{"tray", icon->rid}, {"id", icon->id}};
  if (name == "Scroll") {
    gint32 delta = 0;
    const char* orientation = nullptr;
    g_variant_get(params, "(i&s)", &delta, &orientation);
    payload["action"] = "scroll";
    payload["delta"] = delta;
    // Any orientation other than "horizontal" is sent as vertical, so the page only ever sees two
    // values.
    payload["orientation"] = std::string_view(orientation) == "horizontal" ? "horizontal" : "vertical";
  } else {
    gint32 x = 0, y = 0;
    g_variant_get(params, "(ii)", &x, &y);
    // GDBus dispatches only the introspected methods, so anything other than Activate and
    // SecondaryActivate here is ContextMenu.
    payload["action"] = name == "Activate" ? "activate" : name == "SecondaryActivate" ? "secondary" : "context-menu";
    payload["x"] = x;
    payload["y"] = y;
  }
  // Only the owning page's listeners get the event, and the host's call returns without waiting
  // for the page.
  host.core().emit("tray://activated", payload, &icon->owner);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* name,
                          GError** error, gpointer data) {
  auto icon = static_cast<Registration*>(data)->icon.lock();
  GVariant* value = nullptr;
  if (icon) {
    if (std::string_view(interface) == kMenuInterface) {
      value = menu_property(name);
    } else {
      auto& host = *static_cast<Registration*>(data)->host;
      value = item_property(*icon, name, host.core().app().config().package.identifier);
    }
  }
  // A null value covers both an ended icon and an unknown name.
  if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

// No set_property handler, since every property is read-only.
const GDBusInterfaceVTable kVtable = {on_method, on_get_property, nullptr, {nullptr}};

}  // namespace

GVariant* TrayIcon::pixmap() const {
  // Cached on first read, with ref_sink taking the floating reference for the cache; each call
  // hands the caller a new reference.
  if (pixmap_ == nullptr) pixmap_ = g_variant_ref_sink(pixmaps(icon));
  return g_variant_ref(pixmap_);
}

TrayHost::TrayHost(Core& core) : core_(core), ending_(g_cancellable_new()) {
  GError* error = nullptr;
  // A parse failure leaves node_ null, and publish then refuses every icon at once.
  node_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  g_clear_error(&error);
  // Menu changes reach menu_changed, which signals the icons showing that menu; the destructor
  // clears this hook again.
  core_.menus().changed = [this](const Menu& menu) { menu_changed(menu); };
}

TrayHost::~TrayHost() {
  // Cancelling first makes every pending bus call finish as cancelled. Their callbacks then see
  // the cancellation and touch nothing of this host.
  g_cancellable_cancel(ending_);
  g_object_unref(ending_);
  core_.menus().changed = nullptr;
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (bus_ != nullptr) g_object_unref(bus_);
  if (node_ != nullptr) g_dbus_node_info_unref(node_);
}

void TrayHost::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  auto* self = static_cast<TrayHost*>(data);
  // The first appearance only records the owner; a different unique name later means the watcher
  // restarted.
  const bool restarted = !self->watcher_owner_.empty() && self->watcher_owner_ != owner;
  self->watcher_owner_ = owner;
  if (!restarted) return;
  // A panel that restarts forgets its items; tell the new one about ours.
  for (const auto& weak : self->icons_) {
    // Nothing waits for the answer: a panel that does not take the icon again
    // shows it no more, as before.
    if (auto icon = weak.lock(); icon && icon->item_registration != 0)
      self->register_with_watcher(*icon, nullptr, nullptr);
  }
}

// One icon on its way onto the bus.
struct TrayHost::Publishing {
  TrayHost* host;
  std::shared_ptr<TrayIcon> icon;
  Published done;
  // Its own reference to the host's cancellable, so the cancelled state can still be read after
  // the host has been destroyed.
  GCancellable* ending;

  Publishing(TrayHost* h, std::shared_ptr<TrayIcon> i, Published d)
      : host(h), icon(std::move(i)), done(std::move(d)), ending(G_CANCELLABLE(g_object_ref(h->ending_))) {
    // Counts publications in flight for tray_create's limit. The destructor undoes the count only
    // while the host lives, because a cancelled ending means the host may already be freed.
    ++host->publishing_;
  }
  ~Publishing() {
    if (!g_cancellable_is_cancelled(ending)) --host->publishing_;
    g_object_unref(ending);
  }
  Publishing(const Publishing&) = delete;
  Publishing& operator=(const Publishing&) = delete;

  // The reply of one step, or null with the error text; null with an empty
  // text when the host has ended, which nothing may touch any more.
  GVariant* reply(GObject* source, GAsyncResult* result, std::string& error_text) const {
    GError* error = nullptr;
    GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // An empty text marks cancellation, which fail ignores, so no answer reaches a page after the
    // host has ended.
    if (value == nullptr) error_text = g_cancellable_is_cancelled(ending) ? "" : dbus_error_text(error);
    g_clear_error(&error);
    return value;
  }
  void fail(const std::string& text) {
    // done runs only for a real error; after cancellation it is dropped unanswered.
    if (!text.empty()) done(std::unexpected(text));
  }
};

void TrayHost::on_bus(GObject*, GAsyncResult* result, gpointer data) {
  // Takes back the ownership released to GLib, so every return path frees the Publishing.
  std::unique_ptr<Publishing> publishing(static_cast<Publishing*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  // After cancellation the host may be gone, so nothing of it is read; a connection that arrived
  // anyway is released.
  if (g_cancellable_is_cancelled(publishing->ending)) {
    g_clear_error(&error);
    if (bus != nullptr) g_object_unref(bus);
    return;
  }
  TrayHost* self = publishing->host;
  if (bus == nullptr) {
    std::string text = dbus_error_text(error);
    g_clear_error(&error);
    return publishing->fail("no system tray is available: no session bus (" + text + ")");
  }
  // The first publication to connect keeps the connection and starts watching the watcher's name,
  // which is how restarts are noticed.
  if (self->bus_ == nullptr) {
    self->bus_ = bus;
    self->watch_ = g_bus_watch_name_on_connection(self->bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  on_watcher_appeared, nullptr, self, nullptr);
  } else {
    g_object_unref(bus);  // another icon connected meanwhile
  }
  self->check_tray(std::move(publishing));
}

void TrayHost::check_tray(std::unique_ptr<Publishing> publishing) {
  if (bus_ == nullptr) {
    // Connects asynchronously; on_bus comes back here once the bus is known.
    g_bus_get(G_BUS_TYPE_SESSION, ending_, on_bus, publishing.release());
    return;
  }
  // GetNameOwner fails when nobody owns the watcher name, which on_watcher_owner reports as no
  // tray.
  g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                         g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                         kCallTimeoutMs, ending_, on_watcher_owner, publishing.release());
}

void TrayHost::on_watcher_owner(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Publishing> publishing(static_cast<Publishing*>(data));
  std::string error;
  GVariant* owner = publishing->reply(source, result, error);
  // An empty text from cancellation passes through empty so fail stays silent; any other failure
  // is reported as no watcher, whatever its cause.
  if (owner == nullptr)
    return publishing->fail(error.empty() ? error
                                          : "no system tray is available: nothing on the session bus runs a "
                                            "StatusNotifierWatcher");
  g_variant_unref(owner);
  TrayHost* self = publishing->host;
  // Asks the watcher whether any host is registered, because a watcher without a host has no panel
  // to show items.
  g_dbus_connection_call(self->bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, self->ending_, on_host_registered,
                         publishing.release());
}

void TrayHost::on_host_registered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Publishing> publishing(static_cast<Publishing*>(data));
  std::string error;
  GVariant* reply = publishing->reply(source, result, error);
  if (reply == nullptr)
    return publishing->fail(error.empty() ? error
                                          : "no system tray is available: the StatusNotifierWatcher did not answer (" +
                                                error + ")");
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // A reply of any type other than boolean counts as no host.
  const bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  if (!host)
    return publishing->fail("no system tray is available: no tray host is registered with the StatusNotifierWatcher");
  publishing->host->put_on_bus(std::move(publishing));
}

// With null done and data, as from on_watcher_appeared, the reply is not read.
void TrayHost::register_with_watcher(const TrayIcon& icon, GAsyncReadyCallback done, gpointer data) {
  g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", icon.path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                         ending_, done, data);
}

void TrayHost::publish(std::shared_ptr<TrayIcon> icon, Published done) {
  // Without introspection data nothing can be registered, so the answer comes at once, before
  // publish returns.
  if (node_ == nullptr) return done(std::unexpected("no system tray is available"));
  check_tray(std::make_unique<Publishing>(this, std::move(icon), std::move(done)));
}

void TrayHost::put_on_bus(std::unique_ptr<Publishing> publishing) {
  TrayIcon& icon = *publishing->icon;
  // next_path_ only grows, so each icon gets a path no earlier icon of this host used.
  icon.path = "/StatusNotifierItem/icon" + std::to_string(++next_path_);
  GError* error = nullptr;
  auto object = [&](const std::string& path, GDBusInterfaceInfo* info) {
    // Each registration owns a new Registration, which GDBus deletes through the given function
    // when the object is unregistered.
    return g_dbus_connection_register_object(
        bus_, path.c_str(), info, &kVtable, new Registration{.icon = icon.weak_from_this(), .host = this},
        [](gpointer p) { delete static_cast<Registration*>(p); }, &error);
  };
  icon.item_registration = object(icon.path, g_dbus_node_info_lookup_interface(node_, kItemInterface));
  // The menu is registered only after the item succeeded, so error holds the error of whichever
  // step failed.
  if (icon.item_registration != 0)
    icon.menu_registration = object(icon.path + "/Menu", g_dbus_node_info_lookup_interface(node_, kMenuInterface));
  // On either failure, withdraw unregisters whatever did succeed before the page is answered.
  if (icon.item_registration == 0 || icon.menu_registration == 0) {
    std::string text = dbus_error_text(error);
    g_clear_error(&error);
    withdraw(icon);
    return publishing->fail("the tray icon could not be put on the bus: " + text);
  }
  register_with_watcher(icon, on_registered, publishing.release());
}

void TrayHost::on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Publishing> publishing(static_cast<Publishing*>(data));
  std::string error;
  GVariant* reply = publishing->reply(source, result, error);
  if (reply == nullptr) {
    if (error.empty()) {
      // The host and its bus are gone; so are the registrations.
      publishing->icon->item_registration = publishing->icon->menu_registration = 0;
      return;
    }
    // A refusal takes the objects back off the bus before the page hears of it.
    publishing->host->withdraw(*publishing->icon);
    return publishing->fail("the tray did not take the icon: " + error);
  }
  g_variant_unref(reply);
  // The icon joins icons_ before done runs, which is why add_icon passes itself to unique_id. This
  // list feeds icons(), menu_changed and the re-registration after a watcher restart.
  publishing->host->icons_.push_back(publishing->icon);
  publishing->done({});
}

void TrayHost::withdraw(TrayIcon& icon) {
  // Hosts drop an item whose objects are gone from the bus.
  if (icon.menu_registration != 0) g_dbus_connection_unregister_object(bus_, icon.menu_registration);
  if (icon.item_registration != 0) g_dbus_connection_unregister_object(bus_, icon.item_registration);
  icon.menu_registration = icon.item_registration = 0;
  // Also prunes entries whose icons have already ended.
  std::erase_if(icons_, [&](const auto& weak) {
    auto held = weak.lock();
    return !held || held.get() == &icon;
  });
}

void TrayHost::menu_changed(const Menu& menu) {
  for (const auto& weak : icons_) {
    auto icon = weak.lock();
    // Each icon showing this menu bumps its own revision.
    if (!icon || icon->menu.get() != &menu) continue;
    ++icon->revision;
    icon->signal("LayoutUpdated", g_variant_new("(ui)", icon->revision, 0), kMenuInterface);
  }
}

// Returns live icons only; the weak entries of ended icons stay until a withdraw prunes them.
std::vector<std::shared_ptr<TrayIcon>> TrayHost::icons(const std::string& owner) {
  std::vector<std::shared_ptr<TrayIcon>> out;
  for (const auto& weak : icons_) {
    if (auto icon = weak.lock(); icon && icon->owner == owner) out.push_back(icon);
  }
  return out;
}

// Defined here, where TrayHost is a complete type.
void TrayHostDeleter::operator()(TrayHost* host) const { delete host; }
TrayHost* make_tray_host(Core& core) { return new TrayHost(core); }

}  // namespace fw::core
