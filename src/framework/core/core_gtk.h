// The framework's core commands on GTK, WebKitGTK and GIO: the state they
// share (resources, page listeners, menus, the tray) and the command table
// that each area's file fills. Main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "framework/core/args.h"
#include "framework/core/events.h"
#include "framework/core/resources.h"
#include "framework/gtk_internal.h"

namespace fw::core {

class Core;
class MenuHost;
class TrayHost;
struct MenuHostDeleter {
  void operator()(MenuHost* host) const;
};
struct TrayHostDeleter {
  void operator()(TrayHost* host) const;
};

struct Call {
  std::shared_ptr<detail::GtkWindowImpl> window;  // the calling web view's window
  const std::string& owner;                       // its label: resources and listeners belong to it
  Args args;
};

using Result = std::expected<Json, std::string>;
using Command = std::function<Result(Core& core, const Call& call)>;
using CommandTable = std::map<std::string, Command, std::less<>>;

class Core {
 public:
  explicit Core(detail::GtkAppImpl& app);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Runs a granted command ("plugin:area|name") for a page in `window`.
  Result run(const std::shared_ptr<detail::GtkWindowImpl>& window, std::string_view command, const Json& args);

  // The page in the window's web view has gone (a new document, or the window
  // closed): its listeners and resources go with it.
  void page_gone(const std::string& label);

  // Delivers an event to the page listeners (all web views, or the one
  // labelled `only`) and, for events a page did not make up, to the native
  // listeners of the application.
  void emit(std::string_view event, const Json& payload, const std::string* only);

  detail::GtkAppImpl& app() { return app_; }
  ResourceTable& resources() { return resources_; }
  ListenerTable& listeners() { return listeners_; }
  MenuHost& menus() { return *menus_; }
  TrayHost& tray() { return *tray_; }
  // The window with that label, or the caller's when none is named; fails with
  // "no window labelled `{label}`".
  std::expected<std::shared_ptr<detail::GtkWindowImpl>, std::string> target_window(const Call& call);

 private:
  detail::GtkAppImpl& app_;
  ResourceTable resources_;
  ListenerTable listeners_;
  std::unique_ptr<MenuHost, MenuHostDeleter> menus_;
  std::unique_ptr<TrayHost, TrayHostDeleter> tray_;
  CommandTable commands_;
};

// Each area adds its commands; one file each.
void add_app_commands(CommandTable& table);
void add_event_commands(CommandTable& table);
void add_path_commands(CommandTable& table);
void add_resource_commands(CommandTable& table);
void add_window_commands(CommandTable& table);
void add_webview_commands(CommandTable& table);
void add_image_commands(CommandTable& table);
void add_menu_commands(CommandTable& table);
void add_tray_commands(CommandTable& table);

// "dark" when the desktop prefers a dark theme, else "light".
std::string current_theme();

// Menus: the page's menu resources rendered as menu models, where they are
// shown, and what an activation becomes.
MenuHost* make_menu_host(Core& core);
// The window's menu actions, inserted once per window.
void attach_menu_actions(MenuHost& host, GtkWindow* window);

// The tray: StatusNotifierItems on the session bus.
TrayHost* make_tray_host(Core& core);

}  // namespace fw::core
