/*
 * Implements the core command bodies on top of the GTK application, together with the per-page
 * state they share. run_core bridges an invocation to a body: it finds the GTK application and the
 * calling window, builds a Call whose owner is the window's label, and turns a discarded JSON
 * result into an answer sent later. Core keeps listeners, resources, a per-label page counter and
 * the menu and tray hosts, and page_gone drops whatever a page owned. Each body reads its
 * arguments through Args and returns JSON or an error text naming the key.
 */
#include "framework/core/core_gtk.h"

#include <unistd.h>

#include "framework/core/menu_gtk.h"
#include "framework/core/path_ops.h"
#include "framework/log.h"
#include "framework/try.h"

namespace fw::core {

// The framework's own version, which pages may ask for.
constexpr std::string_view kFrameworkVersion = "1.0.0";

Core::Core(detail::GtkAppImpl& app) : app_(app), menus_(make_menu_host(*this)), tray_(make_tray_host(*this)) {}

// Clearing here, rather than during member destruction, keeps the menu and tray hosts alive while
// those objects end, because members are destroyed only after this body runs.
Core::~Core() {
  // Resources first: menus and tray icons leave their hosts as they end.
  resources_.clear();
}

Answer run_core(const Invoke& call, const Args& args, Body body) {
  auto* app = dynamic_cast<detail::GtkAppImpl*>(call.app.get());
  auto window = std::dynamic_pointer_cast<detail::GtkWindowImpl>(call.window);
  // An application that is not the GTK one, or a call without a GTK window, is reported as a
  // command not found.
  if (app == nullptr || !window) return std::unexpected("Command " + call.command + " not found");
  auto result = ORNIX_TRY(body(
      app->core(),
      Call{.window = window, .owner = window->label(), .args = args, .responder = call.responder, .app = call.app}));
  // A body that will reply through the responder returns discarded JSON (see answered_later
  // below); that value becomes the framework's answered-later answer instead of being sent.
  if (result.is_discarded()) return fw::answered_later();
  return result;
}

Core* core_of(const AppHandle& app) {
  auto* gtk = dynamic_cast<detail::GtkAppImpl*>(app.get());
  return gtk != nullptr ? &gtk->core() : nullptr;
}

Result answered_later() { return Json(Json::value_t::discarded); }

// Zero for a label that has never gone. page_gone raises it by one each time, so a number read
// before a page went differs from one read after.
std::uint64_t Core::page(const std::string& label) const {
  auto it = pages_.find(label);
  return it == pages_.end() ? 0 : it->second;
}

void Core::page_gone(const std::string& label) {
  ++pages_[label];
  listeners_.drop_owner(label);
  // The objects end here, on the main thread, which takes tray icons off
  // the bus and menus out of the windows that showed them.
  auto dropped = resources_.drop_owner(label);
  dropped.clear();
  menus_->forget_owner(label);
}

void Core::emit(std::string_view event, const Json& payload, const std::string* only) {
  // Groups listener ids by owning page so each window gets one script carrying all its ids. When
  // only is set, listeners() limits the targets to that page; owners whose window no longer exists
  // are skipped.
  std::map<std::string, std::vector<std::uint64_t>> by_page;
  for (const auto& target : listeners_.listeners(event, only)) by_page[target.owner].push_back(target.id);
  for (const auto& [owner, ids] : by_page) {
    if (auto window = app_.window(owner)) window->eval(delivery_script(event, ids, payload));
  }
}

std::expected<std::shared_ptr<detail::GtkWindowImpl>, std::string> Core::target_window(const Call& call) {
  auto label = ORNIX_TRY(call.args.optional_string("label", 256));
  if (!label) return call.window;
  auto window = std::dynamic_pointer_cast<detail::GtkWindowImpl>(app_.window(*label));
  // A label naming a window that is missing or already closed is refused with that label.
  if (!window || window->is_closed()) return std::unexpected("no window labelled `" + *label + "`");
  return window;
}

// ---- application --------------------------------------------------------------

namespace {

// How the application was installed: "deb" when it runs from the system's
// directories, where only the package puts it; null for a build run in place.
Json bundle_type() {
  char target[4096];
  // readlink writes no terminating NUL, so the returned length bounds the view; a failure or an
  // empty result gives null.
  ssize_t n = ::readlink("/proc/self/exe", target, sizeof target - 1);
  if (n <= 0) return nullptr;
  std::string_view exe(target, static_cast<std::size_t>(n));
  return exe.starts_with("/usr/bin/") ? Json("deb") : Json(nullptr);
}

// Application events a page may listen to, by their short names.
std::expected<std::string, std::string> app_event(const Call& call) {
  auto name = ORNIX_TRY(call.args.string("event", 64));
  if (name != "activated" && name != "theme-changed")
    return std::unexpected(call.args.error("event", "expected \"activated\" or \"theme-changed\""));
  return "app://" + name;
}

Result listen(Core& core, const Call& call, const std::string& event) {
  return Json(ORNIX_TRY(core.listeners().add(call.owner, event)));
}

}  // namespace

Result unlisten(Core& core, const Call& call) {
  auto id = ORNIX_TRY(call.args.id("id"));
  // Passes the calling page as owner; when remove reports false, the error names the id.
  if (!core.listeners().remove(call.owner, id)) return std::unexpected("unknown listener id " + std::to_string(id));
  return Json(nullptr);
}

Result app_info(Core& core, const Call&) {
  const auto& package = core.app().config().package;
  return Json{{"name", package.product_name},
              {"version", package.version},
              {"identifier", package.identifier},
              {"bundleType", bundle_type()},
              {"frameworkVersion", std::string(kFrameworkVersion)},
              {"multipleWindows", true}};
}

Result app_listen(Core& core, const Call& call) { return listen(core, call, ORNIX_TRY(app_event(call))); }

// ---- events -------------------------------------------------------------------

namespace {

std::expected<Json, std::string> payload(const Call& call) {
  // Under the check below, the full text is written only once the cheap lower bound fits. It
  // escapes non-ASCII and replaces invalid UTF-8, so the size counted is that of the escaped text.
  const Json& value = *ORNIX_TRY(call.args.json("payload"));
  // The size of the text that every listening page will evaluate. Writing
  // out tens of megabytes to learn that takes seconds, so a payload whose
  // text cannot fit is refused before it is written.
  if (json_text_at_least(value) > kMaxEventPayloadBytes ||
      value.dump(-1, ' ', true, Json::error_handler_t::replace).size() > kMaxEventPayloadBytes)
    return std::unexpected(call.args.error(
        "payload", "the payload has more than " + std::to_string(kMaxEventPayloadBytes) + " bytes as JSON"));
  return value;
}

Result emit(Core& core, const Call& call, const std::string* only) {
  auto event = ORNIX_TRY(call.args.string("event", kMaxEventNameBytes));
  // Names sent by a page are checked under the Page rules, while event_listen uses the Application
  // rules, so the two may accept different names.
  if (auto ok = check_event_name(event, EventSender::Page); !ok)
    return std::unexpected(call.args.error("event", ok.error()));
  // The name is checked before the payload is read, and both before any delivery, so a refused
  // call reaches no listener.
  auto value = ORNIX_TRY(payload(call));
  core.emit(event, value, only);
  // Native listeners hear the page's events too; the payload is JSON text,
  // as for the application's own events.
  core.app().emit_native(event, value.dump(-1, ' ', false, Json::error_handler_t::replace));
  return Json(nullptr);
}

}  // namespace

Result event_emit(Core& core, const Call& call) { return emit(core, call, nullptr); }

Result event_emit_to(Core& core, const Call& call) {
  auto target = ORNIX_TRY(call.args.string("target", 256));
  auto window = core.app().window(target);
  // A target without a window is refused. Otherwise its label limits delivery to that page's
  // listeners, while native listeners still hear the event.
  if (!window) return std::unexpected("no web view labelled `" + target + "`");
  return emit(core, call, &target);
}

Result event_listen(Core& core, const Call& call) {
  auto event = ORNIX_TRY(call.args.string("event", kMaxEventNameBytes));
  if (auto ok = check_event_name(event, EventSender::Application); !ok)
    return std::unexpected(call.args.error("event", ok.error()));
  return listen(core, call, event);
}

// ---- paths --------------------------------------------------------------------

namespace {

std::expected<std::string, std::string> path_arg(const Call& call, std::string_view key) {
  return call.args.string(key, path::kMaxPathBytes);
}

Result checked_path(std::string result) {
  if (result.size() > path::kMaxPathBytes)
    return std::unexpected("the path would be longer than " + std::to_string(path::kMaxPathBytes) + " bytes");
  return Json(std::move(result));
}

}  // namespace

Result path_base_dir(Core& core, const Call& call) {
  auto name = ORNIX_TRY(call.args.string("directory", 64));
  // The directory name is at most 64 bytes. The result depends on the package identifier and the
  // process environment, and checked_path bounds it like the join result.
  return checked_path(
      ORNIX_TRY(path::base_directory(name, core.app().config().package.identifier, path::system_environment())));
}

Result path_join(Core&, const Call& call) {
  const Json& parts = *ORNIX_TRY(call.args.json("paths"));
  if (!parts.is_array()) return std::unexpected(call.args.error("paths", "expected an array of strings"));
  if (parts.size() > path::kMaxJoinParts)
    return std::unexpected(
        call.args.error("paths", "expected at most " + std::to_string(path::kMaxJoinParts) + " strings"));
  std::vector<std::string> strings;
  std::size_t total = 0;
  for (const auto& part : parts) {
    if (!part.is_string()) return std::unexpected(call.args.error("paths", "expected an array of strings"));
    const auto& text = part.get_ref<const std::string&>();
    // Each part counts its bytes plus one for a separator, so parts "a" and "bc" count 2 + 3 = 5.
    // The loop stops at the first part that pushes the total over the limit or holds a NUL.
    total += text.size() + 1;
    if (total > path::kMaxPathBytes || text.find('\0') != std::string::npos)
      return std::unexpected(call.args.error(
          "paths", "the paths hold more than " + std::to_string(path::kMaxPathBytes) + " bytes or a NUL character"));
    strings.push_back(text);
  }
  return checked_path(path::join(strings));
}

Result path_normalize(Core&, const Call& call) { return Json(path::normalize(ORNIX_TRY(path_arg(call, "path")))); }

Result path_split(Core&, const Call& call) {
  auto parts = path::split(ORNIX_TRY(path_arg(call, "path")));
  return Json{{"dir", parts.dir}, {"name", parts.name}, {"stem", parts.stem}, {"extension", parts.extension}};
}

Result path_is_absolute(Core&, const Call& call) { return Json(path::is_absolute(ORNIX_TRY(path_arg(call, "path")))); }

// ---- resources ----------------------------------------------------------------

Result resources_close(Core& core, const Call& call) {
  // The rid is read before close runs; close receives the calling page as owner, and any error it
  // returns becomes the answer.
  ORNIX_TRY(core.resources().close(call.owner, ORNIX_TRY(call.args.id("rid"))));
  return Json(nullptr);
}

}  // namespace fw::core
