#include "framework/core/core_gtk.h"

#include <unistd.h>

#include "framework/core/menu_gtk.h"
#include "framework/core/path_ops.h"
#include "framework/log.h"

namespace fw::core {

// The framework's own version, which pages may ask for.
constexpr std::string_view kFrameworkVersion = "1.0.0";

Core::Core(detail::GtkAppImpl& app) : app_(app), menus_(make_menu_host(*this)), tray_(make_tray_host(*this)) {
  add_app_commands(commands_);
  add_event_commands(commands_);
  add_path_commands(commands_);
  add_resource_commands(commands_);
  add_window_commands(commands_);
  add_webview_commands(commands_);
  add_image_commands(commands_);
  add_menu_commands(commands_);
  add_tray_commands(commands_);
}

Core::~Core() {
  // Resources first: menus and tray icons leave their hosts as they end.
  resources_.clear();
}

Result Core::run(const std::shared_ptr<detail::GtkWindowImpl>& window, std::string_view command, const Json& args) {
  auto it = commands_.find(command);
  if (it == commands_.end()) return std::unexpected("Command " + std::string(command) + " not found");
  auto bar = command.find('|');
  Call call{.window = window, .owner = window->label(), .args = Args(args, command.substr(bar + 1))};
  return it->second(*this, call);
}

void Core::page_gone(const std::string& label) {
  listeners_.drop_owner(label);
  // The objects end here, on the main thread, which takes tray icons off
  // the bus and menus out of the windows that showed them.
  auto dropped = resources_.drop_owner(label);
  dropped.clear();
  menus_->forget_owner(label);
}

void Core::emit(std::string_view event, const Json& payload, const std::string* only) {
  std::map<std::string, std::vector<std::uint64_t>> by_page;
  for (const auto& target : listeners_.listeners(event, only)) by_page[target.owner].push_back(target.id);
  for (const auto& [owner, ids] : by_page) {
    if (auto window = app_.window(owner)) window->eval(delivery_script(event, ids, payload));
  }
}

std::expected<std::shared_ptr<detail::GtkWindowImpl>, std::string> Core::target_window(const Call& call) {
  auto label = call.args.optional_string("label", 256);
  if (!label) return std::unexpected(label.error());
  if (!*label) return call.window;
  auto window = std::dynamic_pointer_cast<detail::GtkWindowImpl>(app_.window(**label));
  if (!window || window->is_closed()) return std::unexpected("no window labelled `" + **label + "`");
  return window;
}

// ---- application --------------------------------------------------------------

namespace {

// How the application was installed: "deb" when it runs from the system's
// directories, where only the package puts it; null for a build run in place.
Json bundle_type() {
  char target[4096];
  ssize_t n = ::readlink("/proc/self/exe", target, sizeof target - 1);
  if (n <= 0) return nullptr;
  std::string_view exe(target, static_cast<std::size_t>(n));
  return exe.starts_with("/usr/bin/") ? Json("deb") : Json(nullptr);
}

// Application events a page may listen to, by their short names.
std::expected<std::string, std::string> app_event(const Call& call) {
  auto name = call.args.string("event", 64);
  if (!name) return std::unexpected(name.error());
  if (*name != "activated" && *name != "theme-changed")
    return std::unexpected(call.args.error("event", "expected \"activated\" or \"theme-changed\""));
  return "app://" + *name;
}

Result listen(Core& core, const Call& call, const std::string& event) {
  auto id = core.listeners().add(call.owner, event);
  if (!id) return std::unexpected(id.error());
  return Json(*id);
}

Result unlisten(Core& core, const Call& call) {
  auto id = call.args.id("id");
  if (!id) return std::unexpected(id.error());
  if (!core.listeners().remove(call.owner, *id)) return std::unexpected("unknown listener id " + std::to_string(*id));
  return Json(nullptr);
}

}  // namespace

void add_app_commands(CommandTable& table) {
  table["plugin:app|info"] = [](Core& core, const Call&) -> Result {
    const auto& package = core.app().config().package;
    return Json{{"name", package.product_name},
                {"version", package.version},
                {"identifier", package.identifier},
                {"bundleType", bundle_type()},
                {"frameworkVersion", std::string(kFrameworkVersion)},
                {"multipleWindows", true}};
  };
  table["plugin:app|listen"] = [](Core& core, const Call& call) -> Result {
    auto event = app_event(call);
    if (!event) return std::unexpected(event.error());
    return listen(core, call, *event);
  };
  table["plugin:app|unlisten"] = unlisten;
}

// ---- events -------------------------------------------------------------------

namespace {

std::expected<Json, std::string> payload(const Call& call) {
  const Json& value = call.args.value("payload");
  // The size of the text that every listening page will evaluate.
  if (value.dump(-1, ' ', true, Json::error_handler_t::replace).size() > kMaxEventPayloadBytes)
    return std::unexpected(call.args.error(
        "payload", "the payload has more than " + std::to_string(kMaxEventPayloadBytes) + " bytes as JSON"));
  return value;
}

Result emit(Core& core, const Call& call, const std::string* only) {
  auto event = call.args.string("event", kMaxEventNameBytes);
  if (!event) return std::unexpected(event.error());
  if (auto ok = check_event_name(*event, EventSender::Page); !ok)
    return std::unexpected(call.args.error("event", ok.error()));
  auto value = payload(call);
  if (!value) return std::unexpected(value.error());
  core.emit(*event, *value, only);
  // Native listeners hear the page's events too; the payload is JSON text,
  // as for the application's own events.
  core.app().emit_native(*event, value->dump(-1, ' ', false, Json::error_handler_t::replace));
  return Json(nullptr);
}

}  // namespace

void add_event_commands(CommandTable& table) {
  table["plugin:event|emit"] = [](Core& core, const Call& call) { return emit(core, call, nullptr); };
  table["plugin:event|emit_to"] = [](Core& core, const Call& call) -> Result {
    auto target = call.args.string("target", 256);
    if (!target) return std::unexpected(target.error());
    auto window = core.app().window(*target);
    if (!window) return std::unexpected("no web view labelled `" + *target + "`");
    return emit(core, call, &*target);
  };
  table["plugin:event|listen"] = [](Core& core, const Call& call) -> Result {
    auto event = call.args.string("event", kMaxEventNameBytes);
    if (!event) return std::unexpected(event.error());
    if (auto ok = check_event_name(*event, EventSender::Application); !ok)
      return std::unexpected(call.args.error("event", ok.error()));
    return listen(core, call, *event);
  };
  table["plugin:event|unlisten"] = unlisten;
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

void add_path_commands(CommandTable& table) {
  table["plugin:path|base_dir"] = [](Core& core, const Call& call) -> Result {
    auto name = call.args.string("directory", 64);
    if (!name) return std::unexpected(name.error());
    auto dir = path::base_directory(*name, core.app().config().package.identifier, path::system_environment());
    if (!dir) return std::unexpected(dir.error());
    return checked_path(std::move(*dir));
  };
  table["plugin:path|join"] = [](Core&, const Call& call) -> Result {
    const Json& parts = call.args.value("paths");
    if (!parts.is_array()) return std::unexpected(call.args.error("paths", "expected an array of strings"));
    if (parts.size() > path::kMaxJoinParts)
      return std::unexpected(
          call.args.error("paths", "expected at most " + std::to_string(path::kMaxJoinParts) + " strings"));
    std::vector<std::string> strings;
    std::size_t total = 0;
    for (const auto& part : parts) {
      if (!part.is_string()) return std::unexpected(call.args.error("paths", "expected an array of strings"));
      const auto& text = part.get_ref<const std::string&>();
      total += text.size() + 1;
      if (total > path::kMaxPathBytes || text.find('\0') != std::string::npos)
        return std::unexpected(call.args.error(
            "paths", "the paths hold more than " + std::to_string(path::kMaxPathBytes) + " bytes or a NUL character"));
      strings.push_back(text);
    }
    return checked_path(path::join(strings));
  };
  table["plugin:path|normalize"] = [](Core&, const Call& call) -> Result {
    auto p = path_arg(call, "path");
    if (!p) return std::unexpected(p.error());
    return Json(path::normalize(*p));
  };
  table["plugin:path|split"] = [](Core&, const Call& call) -> Result {
    auto p = path_arg(call, "path");
    if (!p) return std::unexpected(p.error());
    auto parts = path::split(*p);
    return Json{{"dir", parts.dir}, {"name", parts.name}, {"stem", parts.stem}, {"extension", parts.extension}};
  };
  table["plugin:path|is_absolute"] = [](Core&, const Call& call) -> Result {
    auto p = path_arg(call, "path");
    if (!p) return std::unexpected(p.error());
    return Json(path::is_absolute(*p));
  };
}

// ---- resources ----------------------------------------------------------------

void add_resource_commands(CommandTable& table) {
  table["plugin:resources|close"] = [](Core& core, const Call& call) -> Result {
    auto rid = call.args.id("rid");
    if (!rid) return std::unexpected(rid.error());
    auto closed = core.resources().close(call.owner, *rid);
    if (!closed) return std::unexpected(closed.error());
    return Json(nullptr);
  };
}

}  // namespace fw::core
