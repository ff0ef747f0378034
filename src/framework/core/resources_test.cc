/*
 * Tests ResourceTable's isolation between owners and its per-owner limit. Also tests the event
 * helpers: name checks, per-page listener tables, the delivery script and the bound on payload
 * size.
 */
#include "framework/core/resources.h"

#include <gtest/gtest.h>

#include "framework/core/events.h"

namespace fw::core {
namespace {

TEST(Resources, APageReachesOnlyItsOwn) {
  ResourceTable table;
  auto image = table.add("main", ResourceKind::Image, std::make_shared<int>(1)).value();
  auto other = table.add("other", ResourceKind::Menu, std::make_shared<int>(2)).value();
  EXPECT_NE(image, other);

  EXPECT_TRUE(table.get("main", image, ResourceKind::Image).has_value());
  struct Case {
    std::string owner;
    std::uint64_t rid;
    ResourceKind kind;
    std::string error;
  };
  // In these rows, another owner's id reads as unknown, and a kind mismatch names the kind asked
  // for. Ids 999 and 0 were never issued, since ids start at 1.
  for (const auto& c : std::initializer_list<Case>{
           {"main", other, ResourceKind::Menu, "unknown resource id " + std::to_string(other)},
           {"main", image, ResourceKind::Menu, "resource " + std::to_string(image) + " is not a menu"},
           {"main", 999, ResourceKind::Image, "unknown resource id 999"},
           {"main", 0, ResourceKind::Image, "unknown resource id 0"},
       }) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(table.get(c.owner, c.rid, c.kind).error(), c.error);
  }
  EXPECT_EQ(table.close("main", other).error(), "unknown resource id " + std::to_string(other));
  ASSERT_TRUE(table.close("main", image).has_value());
  // The second close fails because the first one already removed the entry.
  EXPECT_FALSE(table.close("main", image).has_value());

  // A page that goes takes its resources along; ids are never used again.
  EXPECT_EQ(table.drop_owner("other").size(), 1u);
  auto next = table.add("other", ResourceKind::Menu, std::make_shared<int>(3)).value();
  // The new id lies above the dropped one because the counter never rewinds.
  EXPECT_GT(next, other);
}

TEST(Resources, APageCannotOpenWithoutEnd) {
  ResourceTable table;
  // Null objects are accepted, because the limit counts entries rather than live objects.
  for (std::size_t i = 0; i < ResourceTable::kMaxPerOwner; ++i)
    ASSERT_TRUE(table.add("main", ResourceKind::Image, nullptr).has_value());
  EXPECT_EQ(table.add("main", ResourceKind::Image, nullptr).error(), "too many framework resources are open (1024)");
  // The limit is per owner, so another owner can still add after "main" is refused.
  EXPECT_TRUE(table.add("other", ResourceKind::Image, nullptr).has_value());
}

TEST(Events, NamesAndTheApplicationsOwn) {
  struct Case {
    std::string name;
    EventSender sender;
    std::string error;  // empty: valid
  };
  for (const auto& c : std::initializer_list<Case>{
           {"chat:new-message", EventSender::Page, ""},
           {"a.b/c_d", EventSender::Page, ""},
           {"menu://activated", EventSender::Application, ""},
           {"deep-link://new-url", EventSender::Page, "the event deep-link://new-url is sent by the application only"},
           {"", EventSender::Page, "an event name has 1 to 256 bytes"},
           {std::string(257, 'a'), EventSender::Page, "an event name has 1 to 256 bytes"},
           {"x'); alert(1); ('", EventSender::Page, "an event name has only letters, digits and the characters -/:_."},
           {"caf\xc3\xa9", EventSender::Application, "an event name has only letters, digits and the characters -/:_."},
       }) {
    SCOPED_TRACE(c.name);
    auto ok = check_event_name(c.name, c.sender);
    EXPECT_EQ(ok ? std::string() : ok.error(), c.error);
  }
}

TEST(Events, ListenersBelongToTheirPage) {
  ListenerTable table;
  auto a = table.add("main", "x").value();
  auto b = table.add("other", "x").value();
  table.add("main", "y").value();
  // A null owner pointer asks for every page's listeners; a pointer to a name narrows the result
  // to that page.
  EXPECT_EQ(table.listeners("x", nullptr).size(), 2u);
  const std::string main = "main";
  ASSERT_EQ(table.listeners("x", &main).size(), 1u);
  EXPECT_EQ(table.listeners("x", &main)[0].id, a);
  // remove needs the owning page: "main" cannot remove the listener b that belongs to "other".
  EXPECT_FALSE(table.remove("main", b));
  EXPECT_TRUE(table.remove("other", b));
  table.drop_owner("main");
  EXPECT_TRUE(table.listeners("x", nullptr).empty());
}

TEST(Events, TheDeliveryIsOneAsciiStatement) {
  auto script = delivery_script("e", {7, 9}, Json{{"text", "\u2028</script>\"'\xf0\x9f\x98\x80"}});
  for (char c : script) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  EXPECT_EQ(script,
            "window.__ORNIX_CORE_DELIVER__&&window.__ORNIX_CORE_DELIVER__({\"event\":\"e\",\"ids\":[7,9],\"payload\":"
            "{\"text\":\"\\u2028</script>\\\"'\\ud83d\\ude00\"}})");
}

// Never more than the text a value becomes, so that a payload refused by
// the bound is too large as text too; equal where nothing needs escaping.
TEST(Events, APayloadsTextIsNeverShorterThanItsBound) {
  const Json values[] = {
      Json(nullptr),
      Json(true),
      Json(12345),
      Json(-1.5),
      Json("ab"),
      Json::array(),
      Json::object(),
      Json::parse(R"({"a":[1,"x"],"b":{}})"),
      Json::parse(R"(["\n\u0001é",{"k\"":"\\"}])"),
  };
  for (const auto& value : values) {
    // The ASCII-escaped dump, the same form the delivery test shows, is the text the bound is
    // compared to.
    const std::string text = value.dump(-1, ' ', true);
    EXPECT_LE(json_text_at_least(value), text.size()) << text;
    // A text is plain when it holds no escape and equals the default dump. Only for plain strings
    // and structured values must the bound be exact.
    const bool plain = text.find('\\') == std::string::npos && text == value.dump();
    if ((value.is_string() || value.is_structured()) && plain) {
      EXPECT_EQ(json_text_at_least(value), text.size()) << text;
    }
  }
}

}  // namespace
}  // namespace fw::core
