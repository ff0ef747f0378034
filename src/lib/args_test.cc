/*
 * Checks lib::Args against tables of JSON values. Each reader must accept only its own JSON type,
 * and a missing key must be an error for every reader except optional_string. A type error must
 * have an exact text that names the key, the command and the reason. Edges must be arrays of
 * four-number segments with byte-sized colours.
 */
#include "lib/args.h"

#include <gtest/gtest.h>

namespace lib {
namespace {

using fw::Json;

// One row per conversion: the member's JSON, and whether each kind accepts it.
TEST(Args, ConversionsNeverCoerceBetweenJsonTypes) {
  struct Case {
    const char* value;
    bool string, boolean, u64, optional_string;
  };
  // Number forms that look like integers but are not unsigned JSON integers ("-1", "3.0", "1e3")
  // fail u64, and the string "1" fails it too. Only null is shared between two readers: it counts
  // as an empty optional string but never as a string.
  const Case cases[] = {
      {R"("text")", true, false, false, true}, {"true", false, true, false, false},
      {"0", false, false, true, false},        {"1", false, false, true, false},
      {"-1", false, false, false, false},      {"1.5", false, false, false, false},
      {"3.0", false, false, false, false},     {"1e3", false, false, false, false},
      {"null", false, false, false, true},     {"[]", false, false, false, false},
      {"{}", false, false, false, false},      {R"("1")", true, false, false, true},
  };
  for (const auto& c : cases) {
    // Each value is placed under the key "k" so that the same lookup exercises all four readers.
    Json object = {{"k", Json::parse(c.value)}};
    Args args(object, "cmd");
    EXPECT_EQ(args.string("k").has_value(), c.string) << c.value;
    EXPECT_EQ(args.boolean("k").has_value(), c.boolean) << c.value;
    EXPECT_EQ(args.u64("k").has_value(), c.u64) << c.value;
    EXPECT_EQ(args.optional_string("k").has_value(), c.optional_string) << c.value;
  }
}

TEST(Args, MissingMembersAreErrorsExceptForOptionalStrings) {
  Json object = Json::object();
  Args args(object, "native_log");
  auto missing = args.string("message");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("message"), std::string::npos);
  EXPECT_NE(missing.error().find("native_log"), std::string::npos);
  EXPECT_NE(missing.error().find("missing required key"), std::string::npos);
  auto optional = args.optional_string("body");
  ASSERT_TRUE(optional.has_value());
  EXPECT_FALSE(optional->has_value());
}

TEST(Args, WrongTypeNamesKeyCommandAndReason) {
  Json object = {{"id", -1}};
  auto result = Args(object, "native_reveal_download").u64("id");
  ASSERT_FALSE(result.has_value());
  // The full text is compared here, so any change to error, describe_type or the "expected u64"
  // wording shows up in this test.
  EXPECT_EQ(result.error(), "invalid args `id` for command `native_reveal_download`: invalid type: integer `-1`, expected u64");
}

TEST(Args, EdgesAreArraysOfFourNumbersWithByteColours) {
  struct Case {
    const char* edge;
    bool ok;
  };
  // Refused cases cover a channel above 255, a negative channel, a fractional channel, three or
  // five elements, a quoted start, a flat array instead of nested segments, and an object.
  const Case cases[] = {
      {"[[0, 255, 0, 10]]", true},         {"[[0.5, 1, 2, 3], [-7, 0, 0, 0]]", true},
      {"[]", true},  // the count is the command's rule, not the bridge's
      {"[[0, 256, 0, 0]]", false},         {"[[0, -1, 0, 0]]", false},
      {"[[0, 1.5, 0, 0]]", false},         {"[[0, 1, 2]]", false},
      {"[[0, 1, 2, 3, 4]]", false},        {"[[\"0\", 1, 2, 3]]", false},
      {"[0, 1, 2, 3]", false},             {"{}", false},
  };
  for (const auto& c : cases) {
    Json object = {{"top", Json::parse(c.edge)}};
    auto edge = Args(object, "native_system_bars").edge("top");
    EXPECT_EQ(edge.has_value(), c.ok) << c.edge;
    if (!edge) {
      // Every refusal, whichever rule it breaks, must name the key in backticks.
      EXPECT_NE(edge.error().find("`top`"), std::string::npos) << edge.error();
    }
  }
  // start keeps its fraction as a double, and the colour comes back as the byte value 3.
  Json object = {{"top", Json::parse("[[0.25, 1, 2, 3]]")}};
  auto edge = *Args(object, "native_system_bars").edge("top");
  EXPECT_DOUBLE_EQ(edge[0].start, 0.25);
  EXPECT_EQ(edge[0].blue, 3);
}

}  // namespace
}  // namespace lib
