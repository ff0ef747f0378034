#include "framework/json.h"

#include <gtest/gtest.h>

namespace fw {
namespace {

TEST(ParseJson, RejectsDuplicateKeysAtAnyDepthUnlessAllowed) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"o":{"k":1,"k":2}})", false},
      {R"([{"k":1},{"k":2}])", true},  // same key in sibling objects is fine
      {R"({"a":{"k":1},"b":{"k":1}})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json(c.text).has_value(), c.ok) << c.text;
    EXPECT_TRUE(parse_json(c.text, DuplicateKeys::Allow).has_value()) << c.text;
  }
}

TEST(ParseJson, OnlyWhiteSpaceMayFollowAndErrorsAreOneReadableLine) {
  EXPECT_TRUE(parse_json(" {\"a\":1} \n\t").has_value());
  auto trailing = parse_json("{\"a\":1} x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().find("[json.exception"), std::string::npos) << trailing.error();
  EXPECT_FALSE(parse_json("").has_value());
}

TEST(ParseJson, NestingIsBoundedAndBracketsInStringsDoNotCount) {
  struct Case {
    std::string text;
    bool deeper;
  };
  const Case cases[] = {
      {std::string(64, '[') + std::string(64, ']'), false},
      {std::string(65, '[') + std::string(65, ']'), true},
      {std::string(65, '['), true},  // unfinished: refused for its depth all the same
      {"[\"" + std::string(100, '[') + "\"]", false},
      {"[\"\\\"" + std::string(100, '{') + "\"]", false},  // an escaped quote does not end the string
      {std::string(40, '[') + "{\"a\":" + std::string(30, '[') + std::string(30, ']') + "}" + std::string(40, ']'),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(nested_deeper_than(c.text, kMaxJsonDepth), c.deeper);
    auto parsed = parse_json(c.text);
    if (c.deeper) {
      EXPECT_EQ(parsed.error(), "nested deeper than 64 levels");
    }
  }
}

TEST(ParseJson, UnsignedIntegersAreOnlyPlainNonNegativeIntegers) {
  struct Case {
    const char* text;
    bool is_unsigned;
  };
  const Case cases[] = {{"0", true},   {"42", true},  {"18446744073709551615", true}, {"-1", false},
                        {"-0", false}, {"3.0", false}, {"1e3", false}, {"18446744073709551616", false},
                        {"\"7\"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_unsigned_integer(*parse_json(c.text)), c.is_unsigned) << c.text;
}

}  // namespace
}  // namespace fw
