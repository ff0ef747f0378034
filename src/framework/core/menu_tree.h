// The content of one menu as the page describes it: items with page ids,
// texts, check marks and submenus, checked whole against the limits before
// anything changes. The platform renderings (a menu model for menu bars and
// pop-ups, the tray's D-Bus menu) draw from this tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.h"

namespace fw::core {

inline constexpr std::size_t kMaxMenuDepth = 8;     // submenus within submenus
inline constexpr std::size_t kMaxMenuItems = 4096;  // in one menu, all levels
inline constexpr std::size_t kMaxMenuTextBytes = 1024;
inline constexpr std::size_t kMaxMenuIdBytes = 256;
// The toolkit builds a widget for every item of a menu it shows (pop-ups
// and menu bars, submenus included) in one go on the main thread, and that
// takes longer the more items there are (about 100 ms of processor time for
// 64 short items, most of it the first frame; 1.3 s for 512), so menus it
// shows hold at most this many.
inline constexpr std::size_t kMaxShownMenuItems = 64;
// The tray's menu is drawn by the panel's process, but the whole layout is
// built on the main thread whenever the panel asks for it, which any local
// process may do: 4,000 items of 1 KB took about 240 ms of processor time
// and 1,024 up to 145 ms, so a menu shown in the tray holds at most this
// many (far more than any tray menu needs).
inline constexpr std::size_t kMaxTrayMenuItems = 256;

enum class MenuItemKind : std::uint8_t { Normal, Check, Separator, Submenu };

struct MenuItem {
  // Unique in the process and never reused, so an activation that names a
  // removed item finds nothing; positive, as the tray's menu protocol needs.
  std::int32_t serial = 0;
  MenuItemKind kind = MenuItemKind::Normal;
  std::string id;  // the page's name for it; may be empty
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::vector<MenuItem> items;  // a submenu's
};

// Hands out serials; nothing when they are used up.
using SerialSource = std::function<std::optional<std::int32_t>()>;

class MenuTree {
 public:
  // Adds the items (a JSON array of item objects) to the submenu whose page id
  // is `parent` (the top level when none), before `position` (at the end when
  // none or past the end). Item objects: `kind` ("normal", "check",
  // "separator", "submenu"; "submenu" when `items` is given, else "normal"),
  // `id`, `text` (not for separators), `enabled`, `checked` (check items),
  // `items` (submenus). All or nothing: on any error the menu is unchanged.
  std::expected<void, std::string> insert(const Json& items, const std::optional<std::string>& parent,
                                          std::optional<std::size_t> position, const SerialSource& serials);
  // Removes the item with that page id (and its submenu).
  std::expected<void, std::string> remove(std::string_view id);
  // Sets `text`, `enabled` and `checked` of the item with that page id, as
  // far as the change object names them.
  std::expected<void, std::string> change(std::string_view id, const Json& changes);

  // Lowers the number of items this menu may hold from now on (from
  // kMaxMenuItems), with the place that needs it ("shown in a menu bar"),
  // which later errors name: "a menu shown in a menu bar holds at most 64
  // items". Fails as `fits` does when the menu holds more already.
  std::expected<void, std::string> limit(std::size_t items, std::string_view what);

  const MenuItem* find_serial(std::int32_t serial) const;
  MenuItem* find_serial(std::int32_t serial);
  const std::vector<MenuItem>& items() const { return items_; }
  std::size_t size() const { return size_; }

  // The tree as the page wrote it (without serials).
  Json describe() const;

 private:
  std::vector<MenuItem> items_;
  std::size_t size_ = 0;
  std::size_t limit_ = kMaxMenuItems;
  std::string limit_text_;  // " shown in …", or empty
};

// Whether the menu holds at most `items` items, for a place that shows no
// more ("shown as a pop-up"): "a menu shown as a pop-up holds at most 64
// items; this one has 100".
std::expected<void, std::string> fits(const MenuTree& tree, std::size_t items, std::string_view what);

// A text for the platform's menus, which read "_" as the mark of an access
// key: every underscore is doubled so that the page's text shows as written.
std::string menu_label(std::string_view text);

}  // namespace fw::core
