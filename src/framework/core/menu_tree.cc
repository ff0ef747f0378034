/*
 * Validates a page's JSON menu description and keeps the resulting tree of MenuItem values, with a
 * running item count and a cap on that count. insert parses a whole batch with a Parser that is
 * seeded with every existing id and with the room left under the cap. It then draws a serial for
 * each parsed item, and only after that splices the batch in, so a failure at any step leaves the
 * tree as it was. remove and change find items by page id through find_id, find_serial walks the
 * tree by serial, and describe turns the tree back into JSON without serials; limit only ever
 * lowers the cap.
 */
#include "framework/core/menu_tree.h"

#include <algorithm>
#include <set>

#include "framework/try.h"

namespace fw::core {
namespace {

// One Parser serves a single insert call: items and one recurse into each other and share ids,
// count and room, so duplicate ids and the cap are checked across the whole batch at every depth.
struct Parser {
  std::set<std::string> ids;  // every page id in the menu, old and new
  std::size_t count = 0;      // items parsed so far
  std::size_t room = 0;       // how many may still be added
  std::string full;           // the error when there is no more room

  // `path` names the submenu holding the items ("" for the top level, "menu
  // item 2.0" for the first item's submenu of the third).
  std::expected<std::vector<MenuItem>, std::string> items(const Json& array, std::size_t depth,
                                                          const std::string& path) {
    const std::string where = path.empty() ? "" : path + ": ";
    if (!array.is_array()) return std::unexpected(where + "`items` must be an array of menu items");
    // Checked before any element is read, so a batch nested 40 deep is refused at depth 9 without
    // recursing further; depths 0 through 8 are allowed, counted from the top level, since insert
    // starts at the parent's depth plus one.
    if (depth > kMaxMenuDepth)
      return std::unexpected(where + "submenus nest at most " + std::to_string(kMaxMenuDepth) + " levels deep");
    std::vector<MenuItem> out;
    for (std::size_t i = 0; i < array.size(); ++i) {
      // Child paths append the index: the first item is "menu item 0" and its submenu's third item
      // is "menu item 0.2". The first failing item ends the whole parse with its error.
      out.push_back(ORNIX_TRY(one(array[i], depth, (path.empty() ? "menu item " : path + ".") + std::to_string(i))));
    }
    return out;
  }

  std::expected<MenuItem, std::string> one(const Json& json, std::size_t depth, const std::string& path) {
    const std::string where = path + ": ";
    if (!json.is_object()) return std::unexpected(where + "a menu item must be an object");
    // Counted in preorder before the item's fields are read, so a submenu counts before its
    // children: with room 4, a submenu with four children fails on its fourth child, the fifth
    // item.
    if (++count > room) return std::unexpected(full);
    MenuItem item;
    // A null `items` counts as absent; a present one only sets the default kind, which an explicit
    // `kind` overrides, and the mismatch check after the kind refuses a non-submenu with `items`.
    const bool has_items = json.contains("items") && !json["items"].is_null();
    item.kind = has_items ? MenuItemKind::Submenu : MenuItemKind::Normal;
    if (auto kind = json.find("kind"); kind != json.end() && !kind->is_null()) {
      if (!kind->is_string()) return std::unexpected(where + "`kind` must be a string");
      const auto& k = kind->get_ref<const std::string&>();
      if (k == "normal")
        item.kind = MenuItemKind::Normal;
      else if (k == "check")
        item.kind = MenuItemKind::Check;
      else if (k == "separator")
        item.kind = MenuItemKind::Separator;
      else if (k == "submenu")
        item.kind = MenuItemKind::Submenu;
      else
        return std::unexpected(where + "`kind` must be normal, check, separator or submenu");
    }
    if (has_items && item.kind != MenuItemKind::Submenu) return std::unexpected(where + "only a submenu has `items`");
    item.id = ORNIX_TRY(string_member(json, "id", kMaxMenuIdBytes, where));
    // Empty ids are never recorded, so any number of items may leave `id` out; a non-empty id must
    // be new to both the existing tree and the items parsed earlier in this batch.
    if (!item.id.empty() && !ids.insert(item.id).second)
      return std::unexpected(where + "the id `" + item.id + "` is already in this menu");
    if (item.kind != MenuItemKind::Separator) {
      if (!json.contains("text")) return std::unexpected(where + "`text` is missing");
      item.text = ORNIX_TRY(string_member(json, "text", kMaxMenuTextBytes, where));
    }
    // Each pair points at the field the boolean goes into; an absent or null key keeps the
    // MenuItem default (enabled true, checked false).
    for (auto [key, into] : {std::pair{"enabled", &item.enabled}, std::pair{"checked", &item.checked}}) {
      auto it = json.find(key);
      if (it == json.end() || it->is_null()) continue;
      if (!it->is_boolean()) return std::unexpected(where + "`" + key + "` must be a boolean");
      *into = it->get<bool>();
    }
    // Checked after reading, so `checked: false` on a normal item is accepted and only true is
    // refused.
    if (item.checked && item.kind != MenuItemKind::Check)
      return std::unexpected(where + "only a check item is `checked`");
    if (item.kind == MenuItemKind::Submenu) {
      // A submenu named by `kind` without `items` stays empty. Passing this item's path numbers
      // its children below it.
      if (has_items) item.items = ORNIX_TRY(items(json["items"], depth + 1, path));
    }
    return item;
  }

  // Static so that change can reuse it. An absent or null member yields an empty string rather
  // than an error, so callers that need the member present check for it first, as `text` does.
  static std::expected<std::string, std::string> string_member(const Json& json, const char* key, std::size_t max_bytes,
                                                               const std::string& where) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::unexpected(where + "`" + key + "` must be a string");
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() > max_bytes)
      return std::unexpected(where + "`" + key + "` has more than " + std::to_string(max_bytes) + " bytes");
    if (text.find('\0') != std::string::npos) return std::unexpected(where + "`" + key + "` contains a NUL character");
    return text;
  }
};

// Seeds the Parser with every non-empty id at all levels, so a batch cannot repeat an id already
// in the menu.
void collect_ids(const std::vector<MenuItem>& items, std::set<std::string>& ids) {
  for (const auto& item : items) {
    if (!item.id.empty()) ids.insert(item.id);
    collect_ids(item.items, ids);
  }
}

// Counts every item at all levels of the list, not the list's owner; remove adds one for the item
// itself.
std::size_t count_items(const std::vector<MenuItem>& items) {
  std::size_t n = items.size();
  for (const auto& item : items) n += count_items(item.items);
  return n;
}

// Preorder, one serial per item; returns false as soon as the source runs dry, and the caller then
// discards the partly numbered batch. Serials already drawn are not handed back.
bool assign_serials(std::vector<MenuItem>& items, const SerialSource& serials) {
  for (auto& item : items) {
    auto serial = serials();
    if (!serial) return false;
    item.serial = *serial;
    if (!assign_serials(item.items, serials)) return false;
  }
  return true;
}

// The list holding the item with that page id, and the item's depth.
struct Found {
  std::vector<MenuItem>* list = nullptr;
  std::size_t index = 0;
  std::size_t depth = 0;
};
// Depth-first and preorder, so the first match wins. An empty id would match the first item
// without one, which is why remove and change refuse an empty id before calling this.
Found find_id(std::vector<MenuItem>& items, std::string_view id, std::size_t depth) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].id == id) return {.list = &items, .index = i, .depth = depth};
    if (auto found = find_id(items[i].items, id, depth + 1); found.list != nullptr) return found;
  }
  return {};
}

// A template so the const and non-const find_serial share one walk; the closing cast gives the
// null result the same pointer type as the other returns, so the deduced return type agrees.
template <typename Items>
auto* find_serial_in(Items& items, std::int32_t serial) {
  for (auto& item : items) {
    if (item.serial == serial) return &item;
    if (auto* found = find_serial_in(item.items, serial)) return found;
  }
  return static_cast<decltype(&items[0])>(nullptr);
}

Json describe_items(const std::vector<MenuItem>& items) {
  // Indexed by the enum's value, so its order must stay Normal, Check, Separator, Submenu.
  static constexpr const char* kKinds[] = {"normal", "check", "separator", "submenu"};
  Json out = Json::array();
  for (const auto& item : items) {
    // Serials are left out; separators carry only kind and id, `checked` appears only on check
    // items and `items` only on submenus.
    Json j = {{"kind", kKinds[static_cast<int>(item.kind)]}, {"id", item.id}};
    if (item.kind != MenuItemKind::Separator) {
      j["text"] = item.text;
      j["enabled"] = item.enabled;
    }
    if (item.kind == MenuItemKind::Check) j["checked"] = item.checked;
    if (item.kind == MenuItemKind::Submenu) j["items"] = describe_items(item.items);
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

std::expected<void, std::string> MenuTree::insert(const Json& items, const std::optional<std::string>& parent,
                                                  std::optional<std::size_t> position, const SerialSource& serials) {
  // `into` points into items_, which is not modified until the final splice, so the pointer is
  // still valid after parsing.
  std::vector<MenuItem>* into = &items_;
  std::size_t depth = 0;
  if (parent) {
    auto found = find_id(items_, *parent, 0);
    if (found.list == nullptr) return std::unexpected("no menu item has the id `" + *parent + "`");
    MenuItem& holder = (*found.list)[found.index];
    if (holder.kind != MenuItemKind::Submenu)
      return std::unexpected("the menu item `" + *parent + "` is not a submenu");
    into = &holder.items;
    depth = found.depth + 1;
  }
  Parser parser;
  collect_ids(items_, parser.ids);
  // The min keeps room at zero rather than wrapping if size_ exceeds limit_; a limit of 64 with 60
  // items gives room 4.
  parser.room = limit_ - std::min(limit_, size_);
  // limit_text_ is empty or starts with a space, giving "a menu holds at most 4096 items" or "a
  // menu shown in a menu bar holds at most 64 items".
  parser.full = "a menu" + limit_text_ + " holds at most " + std::to_string(limit_) + " items";
  auto parsed = ORNIX_TRY(parser.items(items, depth, ""));
  // Serials are drawn only after the whole batch parses, so a refused batch uses none.
  if (!assign_serials(parsed, serials)) return std::unexpected("no more menu items can be made in this process");
  // A missing or past-the-end position appends; position 1 in a three-item submenu puts the batch
  // before the old second item.
  std::size_t at = position && *position < into->size() ? *position : into->size();
  into->insert(into->begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(parsed.begin()),
               std::make_move_iterator(parsed.end()));
  size_ += parser.count;
  return {};
}

std::expected<void, std::string> fits(const MenuTree& tree, std::size_t items, std::string_view what) {
  if (tree.size() > items)
    return std::unexpected("a menu " + std::string(what) + " holds at most " + std::to_string(items) +
                           " items; this one has " + std::to_string(tree.size()));
  return {};
}

std::expected<void, std::string> MenuTree::limit(std::size_t items, std::string_view what) {
  ORNIX_TRY(fits(*this, items, what));
  const std::string text = " " + std::string(what);
  // Only a smaller cap is kept, together with its wording; a larger one succeeds but is ignored,
  // so the tightest place the menu is shown stays in force.
  if (items < limit_) {
    limit_ = items;
    limit_text_ = text;
  }
  return {};
}

std::expected<void, std::string> MenuTree::remove(std::string_view id) {
  auto found = id.empty() ? Found{} : find_id(items_, id, 0);
  if (found.list == nullptr) return std::unexpected("no menu item has the id `" + std::string(id) + "`");
  // Counted before the erase destroys the subtree; a submenu with four children lowers size_ by
  // five.
  size_ -= 1 + count_items((*found.list)[found.index].items);
  found.list->erase(found.list->begin() + static_cast<std::ptrdiff_t>(found.index));
  return {};
}

std::expected<void, std::string> MenuTree::change(std::string_view id, const Json& changes) {
  auto found = id.empty() ? Found{} : find_id(items_, id, 0);
  if (found.list == nullptr) return std::unexpected("no menu item has the id `" + std::string(id) + "`");
  if (!changes.is_object()) return std::unexpected("the changes must be an object");
  MenuItem& item = (*found.list)[found.index];
  // Check everything first: a change applies whole or not at all.
  std::optional<std::string> text;
  if (auto it = changes.find("text"); it != changes.end() && !it->is_null()) {
    if (item.kind == MenuItemKind::Separator) return std::unexpected("a separator has no text");
    // The empty prefix gives unprefixed errors such as "`text` must be a string".
    text = ORNIX_TRY(Parser::string_member(changes, "text", kMaxMenuTextBytes, ""));
  }
  std::optional<bool> enabled, checked;
  for (auto [key, into] : {std::pair{"enabled", &enabled}, std::pair{"checked", &checked}}) {
    auto it = changes.find(key);
    if (it == changes.end() || it->is_null()) continue;
    if (!it->is_boolean()) return std::unexpected(std::string("`") + key + "` must be a boolean");
    *into = it->get<bool>();
  }
  // Unlike insert, any present `checked`, even false, is refused on a non-check item.
  if (checked && item.kind != MenuItemKind::Check) return std::unexpected("only a check item is `checked`");
  if (text) item.text = std::move(*text);
  if (enabled) item.enabled = *enabled;
  if (checked) item.checked = *checked;
  return {};
}

const MenuItem* MenuTree::find_serial(std::int32_t serial) const { return find_serial_in(items_, serial); }
MenuItem* MenuTree::find_serial(std::int32_t serial) { return find_serial_in(items_, serial); }

Json MenuTree::describe() const { return describe_items(items_); }

// "Open_Now" gives "Open__Now"; other bytes are copied unchanged.
std::string menu_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

}  // namespace fw::core
