// The tray's StatusNotifierItems on the session bus, shared by the item
// (tray_item.cc), its menu exported as com.canonical.dbusmenu
// (tray_menu.cc) and the page's commands (tray_commands.cc). Main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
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

  // How publishing ended; on the main thread, once.
  using Published = std::function<void(std::expected<void, std::string>)>;
  // Checks for a tray, puts the icon on the bus and registers it. Every
  // step waits on other processes (the bus, the watcher), so all of them
  // are asynchronous; `done` runs when the watcher has answered. Publishing
  // that is still under way when the host ends is dropped.
  void publish(std::shared_ptr<TrayIcon> icon, Published done);
  // Icons on their way; a page that creates icons in a loop is refused
  // beyond kMaxPublishing rather than queueing calls on the bus.
  static constexpr std::size_t kMaxPublishing = 16;
  std::size_t publishing() const { return publishing_; }
  void withdraw(TrayIcon& icon);
  void menu_changed(const Menu& menu);
  Core& core() { return core_; }
  std::vector<std::shared_ptr<TrayIcon>> icons(const std::string& owner);

  GDBusConnection* bus() const { return bus_; }
  GDBusNodeInfo* node() const { return node_; }

 private:
  struct Publishing;
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self);
  static void on_bus(GObject*, GAsyncResult* result, gpointer data);
  static void on_watcher_owner(GObject* source, GAsyncResult* result, gpointer data);
  static void on_host_registered(GObject* source, GAsyncResult* result, gpointer data);
  static void on_registered(GObject* source, GAsyncResult* result, gpointer data);
  void check_tray(std::unique_ptr<Publishing> publishing);
  void put_on_bus(std::unique_ptr<Publishing> publishing);
  void register_with_watcher(const TrayIcon& icon, GAsyncReadyCallback done, gpointer data);

  Core& core_;
  GCancellable* ending_;  // cancelled when the host ends
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint watch_ = 0;
  std::string watcher_owner_;
  std::vector<std::weak_ptr<TrayIcon>> icons_;
  unsigned next_path_ = 0;
  std::size_t publishing_ = 0;
  friend class TrayIcon;
};

class TrayIcon : public std::enable_shared_from_this<TrayIcon> {
 public:
  TrayIcon(TrayHost& host, std::string owner_label, std::string page_id)
      : owner(std::move(owner_label)), id(std::move(page_id)), host_(host) {}
  // An icon that never got onto the bus has nothing to withdraw (and may
  // outlive its host when publishing was dropped).
  ~TrayIcon() {
    if (item_registration != 0 || menu_registration != 0) host_.withdraw(*this);
    if (pixmap_ != nullptr) g_variant_unref(pixmap_);
  }
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  const std::string owner;
  const std::string id;
  std::uint64_t rid = 0;
  std::string path;  // of the item; its menu is path + "/Menu"
  std::string title, tooltip;
  bool visible = true;
  std::shared_ptr<Image> icon;  // set through set_image
  std::shared_ptr<Menu> menu;
  std::uint32_t revision = 1;
  guint item_registration = 0, menu_registration = 0;

  void set_image(std::shared_ptr<Image> image) {
    icon = std::move(image);
    if (pixmap_ != nullptr) g_variant_unref(pixmap_);
    pixmap_ = nullptr;
  }
  // The image as a panel reads it (a new reference). Made once per image: a
  // panel, or any other local process, may ask for it as often as it likes.
  GVariant* pixmap() const;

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
  mutable GVariant* pixmap_ = nullptr;
};

// Answers a host's call of the menu interface of `icon`.
void menu_method(TrayHost& host, TrayIcon& icon, std::string_view method, GVariant* params,
                 GDBusMethodInvocation* invocation);
// A property of the menu object; null for an unknown name.
GVariant* menu_property(std::string_view name);

}  // namespace fw::core
