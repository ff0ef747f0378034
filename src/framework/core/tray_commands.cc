// The tray commands of the page: creating, finding and removing its tray
// icons and setting their image, menu, title, tooltip and visibility.
#include "framework/core/tray_sni.h"
#include "framework/try.h"

namespace fw::core {
namespace {

// Cap in bytes on the title and tooltip passed to optional_string.
constexpr std::size_t kMaxTrayTextBytes = 1024;

// The icon must be a Tray resource of the calling page; get refuses other pages' ids and resources
// of other kinds.
std::expected<std::shared_ptr<TrayIcon>, std::string> tray_arg(Core& core, const Call& call) {
  return core.resources().get<TrayIcon>(call.owner, ORNIX_TRY(call.args.id("rid")), ResourceKind::Tray);
}

std::expected<std::shared_ptr<Image>, std::string> icon_arg(Core& core, const Call& call) {
  auto rid = ORNIX_TRY(call.args.optional_id("icon"));
  // An absent icon argument gives an empty pointer rather than an error.
  if (!rid) return std::shared_ptr<Image>();
  return core.resources().get<Image>(call.owner, *rid, ResourceKind::Image);
}

// A menu in the tray stays within what its layout costs to build for as
// long as it lives.
std::expected<std::shared_ptr<Menu>, std::string> tray_menu_arg(Core& core, const Call& call) {
  auto rid = ORNIX_TRY(call.args.optional_id("menu"));
  if (!rid) return std::shared_ptr<Menu>();
  auto menu = ORNIX_TRY(core.resources().get<Menu>(call.owner, *rid, ResourceKind::Menu));
  // The menu's tree is checked against kMaxTrayMenuItems each time it is attached, and a failure
  // refuses the attach.
  ORNIX_TRY(menu->tree.limit(kMaxTrayMenuItems, "shown in the tray"));
  return menu;
}

// Page ids of tray icons are unique within a page (`self` is the icon
// being created, which may already be on the host's list).
std::expected<void, std::string> unique_id(Core& core, const std::string& owner, const std::optional<std::string>& id,
                                           const TrayIcon* self = nullptr) {
  // An absent or empty id never conflicts, so any number of icons may have no id.
  if (!id.has_value() || id->empty()) return {};
  for (const auto& other : core.tray().icons(owner)) {
    if (other.get() != self && other->id == *id) return std::unexpected("a tray icon with the id `" + *id + "` exists");
  }
  return {};
}

// A published icon becomes the page's resource.
Result add_icon(Core& core, const std::string& owner, const std::shared_ptr<TrayIcon>& icon) {
  // The icon itself is passed as self, because on_registered puts it on the host's list before
  // this runs, and it must not collide with itself.
  ORNIX_TRY(unique_id(core, owner, icon->id.empty() ? std::nullopt : std::optional(icon->id), icon.get()));
  auto rid = ORNIX_TRY(core.resources().add(owner, ResourceKind::Tray, icon));
  // rid stays 0 until this point, and tray_find relies on that to skip icons still being
  // published.
  icon->rid = rid;
  return Json{{"rid", rid}};
}

}  // namespace

Result tray_create(Core& core, const Call& call) {
  auto id = ORNIX_TRY(call.args.optional_string("id", 256));
  auto title = ORNIX_TRY(call.args.optional_string("title", kMaxTrayTextBytes));
  auto tooltip = ORNIX_TRY(call.args.optional_string("tooltip", kMaxTrayTextBytes));
  auto visible = ORNIX_TRY(call.args.optional_boolean("visible"));
  auto image = ORNIX_TRY(icon_arg(core, call));
  auto menu = ORNIX_TRY(tray_menu_arg(core, call));
  // add_icon repeats this check when the answer arrives, since another icon with the same id may
  // be created while this one is in flight.
  ORNIX_TRY(unique_id(core, call.owner, id));
  // Caps how many publications may be in flight at once; the host's Publishing objects keep the
  // count.
  if (core.tray().publishing() >= TrayHost::kMaxPublishing)
    return std::unexpected("too many tray icons are being created (" + std::to_string(TrayHost::kMaxPublishing) +
                           "); try again when one is done");
  auto icon = std::make_shared<TrayIcon>(core.tray(), call.owner, id.value_or(""));
  icon->title = title.value_or("");
  icon->tooltip = tooltip.value_or("");
  icon->visible = visible.value_or(true);
  icon->set_image(std::move(image));
  icon->menu = std::move(menu);
  if (core.resources().count(call.owner) >= ResourceTable::kMaxPerOwner)
    return std::unexpected("too many framework resources are open (" + std::to_string(ResourceTable::kMaxPerOwner) +
                           ")");
  // The answer comes once the tray has taken the icon.
  core.tray().publish(icon, [icon, app = call.app, owner = call.owner, page = core.page(call.owner),
                             responder = call.responder](std::expected<void, std::string> published) {
    // The callback captured the app, the owner and the page rather than core, and resolves the
    // Core again, since the core or the page may be gone by the time the bus answers. A page
    // reloaded under the same owner differs from the captured page, so its icon is not added.
    Core* now = core_of(app);
    // Success with no matching page becomes this error; add_icon replaces it only when the same
    // page still exists.
    Result answer = std::unexpected(published ? "the page that created the tray icon is gone" : published.error());
    if (published && now != nullptr && now->page(owner) == page) answer = add_icon(*now, owner, icon);
    if (answer)
      responder->resolve(std::move(*answer));
    else
      responder->reject(Json(std::move(answer.error())));
  });
  // The page's call is settled later, through the responder inside the publish callback.
  return answered_later();
}

Result tray_find(Core& core, const Call& call) {
  auto id = ORNIX_TRY(call.args.string("id", 256));
  for (const auto& icon : core.tray().icons(call.owner)) {
    // rid != 0 skips icons whose publication has not finished.
    if (icon->id == id && icon->rid != 0) return Json(icon->rid);
  }
  return Json(nullptr);
}

Result tray_remove(Core& core, const Call& call) {
  auto icon = ORNIX_TRY(tray_arg(core, call));
  ORNIX_TRY(core.resources().close(call.owner, icon->rid));
  return Json(nullptr);
}

Result tray_set_icon(Core& core, const Call& call) {
  auto icon = ORNIX_TRY(tray_arg(core, call));
  icon->set_image(ORNIX_TRY(icon_arg(core, call)));
  icon->signal("NewIcon", nullptr);
  return Json(nullptr);
}

Result tray_set_menu(Core& core, const Call& call) {
  auto icon = ORNIX_TRY(tray_arg(core, call));
  icon->menu = ORNIX_TRY(tray_menu_arg(core, call));
  // revision grows with each menu change and travels in LayoutUpdated, which tells hosts that
  // their cached layout is stale.
  ++icon->revision;
  icon->signal("LayoutUpdated", g_variant_new("(ui)", icon->revision, 0), kMenuInterface);
  return Json(nullptr);
}

Result tray_set_title(Core& core, const Call& call) {
  auto icon = ORNIX_TRY(tray_arg(core, call));
  icon->title = ORNIX_TRY(call.args.optional_string("title", kMaxTrayTextBytes)).value_or("");
  // NewToolTip is sent as well, because the ToolTip property carries the title as its heading.
  icon->signal("NewTitle", nullptr);
  icon->signal("NewToolTip", nullptr);
  return Json(nullptr);
}

Result tray_set_tooltip(Core& core, const Call& call) {
  auto icon = ORNIX_TRY(tray_arg(core, call));
  icon->tooltip = ORNIX_TRY(call.args.optional_string("tooltip", kMaxTrayTextBytes)).value_or("");
  icon->signal("NewToolTip", nullptr);
  return Json(nullptr);
}

Result tray_set_visible(Core& core, const Call& call) {
  auto icon = ORNIX_TRY(tray_arg(core, call));
  icon->visible = ORNIX_TRY(call.args.boolean("visible"));
  // The Active/Passive mapping matches what the Status property reports.
  icon->signal("NewStatus", g_variant_new("(s)", icon->visible ? "Active" : "Passive"));
  return Json(nullptr);
}

}  // namespace fw::core
