/*
 * Drives MenuTree through its public calls. One test builds a nested menu, then finds, describes,
 * changes and removes items. A table of bad batches checks that each leaves a fresh two-item tree
 * unchanged and yields the exact error text. Other tests check that change refuses a mix of valid
 * and invalid fields, that the cap is lowered for shown menus, and that a serial source which runs
 * out refuses the batch.
 */
#include "framework/core/menu_tree.h"

#include <gtest/gtest.h>

namespace fw::core {
namespace {

// The counter lives in a shared_ptr so every copy of the returned function draws from one
// sequence, starting at 1 since serials are positive.
SerialSource counter() {
  auto next = std::make_shared<std::int32_t>(0);
  return [next]() -> std::optional<std::int32_t> { return ++*next; };
}

Json items(std::string_view text) { return Json::parse(text); }

// A submenu chain `levels` deep, built without recursion.
Json nested(std::size_t levels) {
  // nested(n) wraps the leaf in n submenus, giving n + 1 arrays, the leaf's array n levels below
  // where the batch is inserted.
  Json leaf = Json::array({Json{{"text", "leaf"}}});
  for (std::size_t i = 0; i < levels; ++i) leaf = Json::array({Json{{"text", "s"}, {"items", std::move(leaf)}}});
  return leaf;
}

TEST(MenuTree, BuildsFindsAndDescribesItems) {
  MenuTree tree;
  auto serials = counter();
  ASSERT_TRUE(tree.insert(items(R"([
      {"id": "file", "text": "File", "items": [{"id": "open", "text": "Open_Now"}, {"kind": "separator"},
                                                 {"id": "wrap", "kind": "check", "text": "Wrap", "checked": true}]},
      {"id": "quit", "text": "Quit", "enabled": false}])"),
                          std::nullopt, std::nullopt, serials)
                  .has_value());
  // File, its three children (separator included) and Quit.
  EXPECT_EQ(tree.size(), 5u);
  // Position 1 puts Save between Open and the separator, so File's children become open, save,
  // separator, wrap, and wrap moves to index 3.
  ASSERT_TRUE(tree.insert(items(R"([{"id": "save", "text": "Save"}])"), "file", 1, serials).has_value());
  const auto& file = tree.items()[0].items;
  ASSERT_EQ(file.size(), 4u);
  EXPECT_EQ(file[1].id, "save");
  const MenuItem* wrap = tree.find_serial(file[3].serial);
  ASSERT_NE(wrap, nullptr);
  EXPECT_TRUE(wrap->checked);
  // The description leaves out the serial, and `checked` because Quit is not a check item.
  EXPECT_EQ(tree.describe()[1], Json::parse(R"({"kind":"normal","id":"quit","text":"Quit","enabled":false})"));
  EXPECT_EQ(menu_label("Open_Now"), "Open__Now");

  ASSERT_TRUE(tree.change("quit", Json{{"enabled", true}, {"text", "Exit"}}).has_value());
  EXPECT_EQ(tree.items()[1].text, "Exit");
  // `file` refers into the tree and is destroyed by the remove, so the serial is read first.
  const std::int32_t gone = file[0].serial;
  ASSERT_TRUE(tree.remove("file").has_value());
  // File and its four children go, leaving only Quit.
  EXPECT_EQ(tree.size(), 1u);
  // An activation that names a removed item finds nothing.
  EXPECT_EQ(tree.find_serial(gone), nullptr);
}

TEST(MenuTree, HostileItemsLeaveTheMenuUnchanged) {
  struct Case {
    const char* name;
    Json items;
    std::optional<std::string> parent;
    std::string error;
  };
  // The expected errors show the path prefixes: none for the batch itself, "menu item 1.0" for the
  // first child of the second item, and nine indices for a ten-level tree, since depths 0 to 8 are
  // allowed. Below `sub` the batch starts at depth 1, so eight wrappers already reach depth 9.
  std::vector<Case> cases = {
      {"not an array", items(R"({"text": "x"})"), std::nullopt, "`items` must be an array of menu items"},
      {"not an object", items(R"([1])"), std::nullopt, "menu item 0: a menu item must be an object"},
      {"no text", items(R"([{"id": "a"}])"), std::nullopt, "menu item 0: `text` is missing"},
      {"text type", items(R"([{"text": 5}])"), std::nullopt, "menu item 0: `text` must be a string"},
      {"nul", items(R"([{"text": "a\u0000b"}])"), std::nullopt, "menu item 0: `text` contains a NUL character"},
      {"long text", Json::array({Json{{"text", std::string(1025, 'x')}}}), std::nullopt,
       "menu item 0: `text` has more than 1024 bytes"},
      {"kind", items(R"([{"text": "a", "kind": "radio"}])"), std::nullopt,
       "menu item 0: `kind` must be normal, check, separator or submenu"},
      {"items on a check", items(R"([{"text": "a", "kind": "check", "items": []}])"), std::nullopt,
       "menu item 0: only a submenu has `items`"},
      {"checked normal", items(R"([{"text": "a", "checked": true}])"), std::nullopt,
       "menu item 0: only a check item is `checked`"},
      {"enabled type", items(R"([{"text": "a", "enabled": 1}])"), std::nullopt,
       "menu item 0: `enabled` must be a boolean"},
      {"duplicate in batch", items(R"([{"id": "x", "text": "a"}, {"text": "b", "items": [{"id": "x", "text": "c"}]}])"),
       std::nullopt, "menu item 1.0: the id `x` is already in this menu"},
      {"duplicate of existing", items(R"([{"id": "keep", "text": "a"}])"), std::nullopt,
       "menu item 0: the id `keep` is already in this menu"},
      {"unknown parent", items(R"([])"), "nope", "no menu item has the id `nope`"},
      {"parent not a submenu", items(R"([])"), "keep", "the menu item `keep` is not a submenu"},
      {"too deep", nested(9), std::nullopt, "menu item 0.0.0.0.0.0.0.0.0: submenus nest at most 8 levels deep"},
      {"as deep as a page can send", nested(40), std::nullopt,
       "menu item 0.0.0.0.0.0.0.0.0: submenus nest at most 8 levels deep"},
      {"too deep below a parent", nested(8), "sub", "menu item 0.0.0.0.0.0.0.0: submenus nest at most 8 levels deep"},
  };
  Json many = Json::array();
  for (int i = 0; i < 4096; ++i) many.push_back(Json{{"text", "x"}});
  // Each case starts with two items, so 4096 more overflow the general cap on the 4095th new item;
  // no limit text is set, so the message names no place.
  cases.push_back({"too many", many, std::nullopt, "a menu holds at most 4096 items"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MenuTree tree;
    auto serials = counter();
    // `keep` is the id the duplicate and non-submenu-parent cases collide with, and `sub` is the
    // empty submenu the depth case nests under.
    ASSERT_TRUE(tree.insert(items(R"([{"id": "keep", "text": "k"}, {"id": "sub", "text": "s", "items": []}])"),
                            std::nullopt, std::nullopt, serials)
                    .has_value());
    auto before = tree.describe();
    auto result = tree.insert(c.items, c.parent, std::nullopt, serials);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    // Equal descriptions and an unchanged count show that nothing was inserted, in part or in
    // whole.
    EXPECT_EQ(tree.describe(), before);
    EXPECT_EQ(tree.size(), 2u);
  }
}

TEST(MenuTree, ChangesApplyWholeOrNotAtAll) {
  MenuTree tree;
  ASSERT_TRUE(tree.insert(items(R"([{"id": "a", "text": "A"}, {"id": "s", "kind": "separator"}])"), std::nullopt,
                          std::nullopt, counter())
                  .has_value());
  struct Case {
    const char* id;
    Json changes;
    std::string error;
  };
  // The first two cases pair a valid text with an invalid field; the text check in the loop shows
  // that the valid part was not applied either.
  for (const auto& c : std::initializer_list<Case>{
           {"a", Json{{"text", "B"}, {"checked", true}}, "only a check item is `checked`"},
           {"a", Json{{"text", "B"}, {"enabled", "no"}}, "`enabled` must be a boolean"},
           {"s", Json{{"text", "B"}}, "a separator has no text"},
           {"zz", Json{{"text", "B"}}, "no menu item has the id `zz`"},
           {"", Json{{"text", "B"}}, "no menu item has the id ``"},
       }) {
    SCOPED_TRACE(c.error);
    auto result = tree.change(c.id, c.changes);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(tree.items()[0].text, "A");
  }
  EXPECT_EQ(tree.remove("").error(), "no menu item has the id ``");
}

// A menu the toolkit shows keeps to what it builds in time: refused when it
// holds more already, and once shown it may not grow beyond it, while a
// menu that is not shown keeps the general limit.
TEST(MenuTree, AShownMenuStaysWithinTheShownLimit) {
  auto of = [](int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back(Json{{"text", "x"}});
    return list;
  };
  MenuTree tree;
  auto serials = counter();
  // 65 items fit the general cap. Both fits and limit then refuse, and because the refused limit
  // leaves the general cap in place, 100 more are accepted.
  ASSERT_TRUE(tree.insert(of(65), std::nullopt, std::nullopt, serials).has_value());
  EXPECT_EQ(fits(tree, kMaxShownMenuItems, "shown as a pop-up").error(),
            "a menu shown as a pop-up holds at most 64 items; this one has 65");
  EXPECT_EQ(tree.limit(kMaxShownMenuItems, "shown in a menu bar").error(),
            "a menu shown in a menu bar holds at most 64 items; this one has 65");
  ASSERT_TRUE(tree.insert(of(100), std::nullopt, std::nullopt, serials).has_value());  // still the general limit

  MenuTree shown;
  // 60 items leave room for 4 under the lowered cap, but the submenu with four children is five
  // items, so it is refused and the size stays at 60.
  ASSERT_TRUE(shown.insert(of(60), std::nullopt, std::nullopt, serials).has_value());
  ASSERT_TRUE(fits(shown, kMaxShownMenuItems, "shown as a pop-up").has_value());
  ASSERT_TRUE(shown.limit(kMaxShownMenuItems, "shown in a menu bar").has_value());
  // A submenu's items count as the toolkit builds them too.
  auto grown =
      shown.insert(items(R"([{"text": "s", "items": [{"text": "a"}, {"text": "b"}, {"text": "c"}, {"text": "d"}]}])"),
                   std::nullopt, std::nullopt, serials);
  ASSERT_FALSE(grown.has_value());
  EXPECT_EQ(grown.error(), "a menu shown in a menu bar holds at most 64 items");
  EXPECT_EQ(shown.size(), 60u);
  // Exactly four plain items fill the menu to 64.
  ASSERT_TRUE(shown.insert(of(4), std::nullopt, std::nullopt, serials).has_value());
  // A later, larger limit does not undo the smaller one.
  ASSERT_TRUE(shown.limit(kMaxMenuItems, "anywhere").has_value());
  // At 64 items the room is zero, and the error still names the menu bar because the larger limit
  // was ignored.
  EXPECT_EQ(shown.insert(of(1), std::nullopt, std::nullopt, serials).error(),
            "a menu shown in a menu bar holds at most 64 items");
}

TEST(MenuTree, UsedUpSerialsRefuseTheItems) {
  MenuTree tree;
  int left = 1;
  // Hands out one serial and then none, so the second of the two items gets none and the whole
  // batch is refused.
  SerialSource scarce = [&]() -> std::optional<std::int32_t> {
    if (left == 0) return std::nullopt;
    return left--;
  };
  auto result = tree.insert(items(R"([{"text": "a"}, {"text": "b"}])"), std::nullopt, std::nullopt, scarce);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "no more menu items can be made in this process");
  EXPECT_EQ(tree.size(), 0u);
}

}  // namespace
}  // namespace fw::core
