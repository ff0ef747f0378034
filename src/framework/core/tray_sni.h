// The tray's StatusNotifierItems on the session bus, shared by the item
// (tray_item.cc), its menu exported as com.canonical.dbusmenu
// (tray_menu.cc) and the page's commands (tray_commands.cc). Main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/image.h"
#include "framework/core/menu_gtk.h"

namespace fw::core {

inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Bounds on one call of a host, so a peer cannot make the item work without end.
inline constexpr std::size_t kMaxGroupIds = 4096;

class TrayIcon;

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
  std::string watcher_owner_;
  std::vector<std::weak_ptr<TrayIcon>> icons_;
  unsigned next_path_ = 0;
  friend class TrayIcon;
};

class TrayIcon : public std::enable_shared_from_this<TrayIcon> {
 public:
  TrayIcon(TrayHost& host, std::string owner_label, std::string page_id)
      : owner(std::move(owner_label)), id(std::move(page_id)), host_(host) {}
  ~TrayIcon() { host_.withdraw(*this); }
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  const std::string owner;
  const std::string id;
  std::uint64_t rid = 0;
  std::string path;  // of the item; its menu is path + "/Menu"
  std::string title, tooltip;
  bool visible = true;
  std::shared_ptr<Image> icon;
  std::shared_ptr<Menu> menu;
  std::uint32_t revision = 1;
  guint item_registration = 0, menu_registration = 0;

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

// Answers a host's call of the menu interface of `icon`.
void menu_method(TrayHost& host, TrayIcon& icon, std::string_view method, GVariant* params,
                 GDBusMethodInvocation* invocation);
// A property of the menu object; null for an unknown name.
GVariant* menu_property(std::string_view name);

}  // namespace fw::core
