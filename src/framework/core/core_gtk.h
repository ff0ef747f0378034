// The framework's core commands on GTK, WebKitGTK and GIO: the state they
// share (resources, page listeners, menus, the tray) and the bodies that each
// area's file defines; their rows are in core/commands.cc. Main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "framework/args.h"
#include "framework/command.h"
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
  const Args& args;
  // For a body whose answer comes later (fw::answered_later): the answer
  // channel, and the application to come back to on the main thread.
  std::shared_ptr<Responder> responder;
  AppHandle app;
};

using Result = std::expected<Json, std::string>;
using Body = Result (*)(Core& core, const Call& call);

class Core {
 public:
  explicit Core(detail::GtkAppImpl& app);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The page in the window's web view has gone (a new document, or the window
  // closed): its listeners and resources go with it.
  void page_gone(const std::string& label);
  // Which page the window with that label shows: it changes whenever a page
  // is gone, so work that finishes later can tell whether its page is still
  // there.
  std::uint64_t page(const std::string& label) const;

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
  std::map<std::string, std::uint64_t> pages_;
};

// Runs a body for the page of the calling web view. Fails with "Command
// {name} not found" for a call from no window of this application (the bridge
// admits none).
Answer run_core(const Invoke& call, const Args& args, Body body);
// The core of a running application, for work that comes back to the main
// thread; null when the application is not this framework's.
Core* core_of(const AppHandle& app);
// What a body returns when its answer comes later (see fw::answered_later).
Result answered_later();
// A row's handler for a body.
template <Body body>
Answer handler(const Invoke& call, const Args& args) {
  return run_core(call, args, body);
}

// ---- the bodies, by area ---------------------------------------------------------

// application (core_gtk.cc)
Result app_info(Core& core, const Call& call);
Result app_listen(Core& core, const Call& call);
Result unlisten(Core& core, const Call& call);  // of the application's and the page's events
// events (core_gtk.cc)
Result event_emit(Core& core, const Call& call);
Result event_emit_to(Core& core, const Call& call);
Result event_listen(Core& core, const Call& call);
// paths (core_gtk.cc)
Result path_base_dir(Core& core, const Call& call);
Result path_join(Core& core, const Call& call);
Result path_normalize(Core& core, const Call& call);
Result path_split(Core& core, const Call& call);
Result path_is_absolute(Core& core, const Call& call);
// resources (core_gtk.cc)
Result resources_close(Core& core, const Call& call);
// windows and web views (window_gtk.cc)
Result window_list(Core& core, const Call& call);
Result window_title(Core& core, const Call& call);
Result window_theme(Core& core, const Call& call);
Result window_scale_factor(Core& core, const Call& call);
Result window_position(Core& core, const Call& call);
Result window_size(Core& core, const Call& call);
Result window_state(Core& core, const Call& call);
Result window_monitors(Core& core, const Call& call);
Result window_cursor_position(Core& core, const Call& call);
Result window_toggle_maximize(Core& core, const Call& call);
Result webview_list(Core& core, const Call& call);
Result webview_position(Core& core, const Call& call);
Result webview_size(Core& core, const Call& call);
Result webview_toggle_devtools(Core& core, const Call& call);
// images (image_gdk.cc)
Result image_from_bytes(Core& core, const Call& call);
Result image_from_path(Core& core, const Call& call);
Result image_size(Core& core, const Call& call);
Result image_rgba(Core& core, const Call& call);
// menus (menu_gtk.cc)
Result menu_create(Core& core, const Call& call);
Result menu_insert(Core& core, const Call& call);
Result menu_remove(Core& core, const Call& call);
Result menu_change(Core& core, const Call& call);
Result menu_items(Core& core, const Call& call);
Result menu_set_app_menu(Core& core, const Call& call);
Result menu_set_help_menu(Core& core, const Call& call);
Result menu_set_window_menu(Core& core, const Call& call);
Result menu_popup(Core& core, const Call& call);
// the tray (tray_commands.cc)
Result tray_create(Core& core, const Call& call);
Result tray_find(Core& core, const Call& call);
Result tray_remove(Core& core, const Call& call);
Result tray_set_icon(Core& core, const Call& call);
Result tray_set_menu(Core& core, const Call& call);
Result tray_set_title(Core& core, const Call& call);
Result tray_set_tooltip(Core& core, const Call& call);
Result tray_set_visible(Core& core, const Call& call);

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
