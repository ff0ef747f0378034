/*
 * Runs each Args reader against one fixed JSON object and compares the error text it returns, or
 * the value it accepts. The first test gathers every refusal into one table, so a single run shows
 * each case whose text drifts. The second checks that well-formed values of each kind pass
 * unchanged, and that null and a missing key both read as no value for the optional readers.
 */
#include "framework/core/args.h"

#include <gtest/gtest.h>

namespace fw::core {
namespace {

// Every reader against the values a hostile page sends instead.
TEST(CoreArgs, RefuseEveryWrongTypeSizeAndRange) {
  const Json args = Json::parse(R"({
    "text": "abc", "nul": "a\u0000b", "long": "xxxxxxxxxx", "num": 5, "neg": -1, "frac": 1.5, "exp": 1e3,
    "huge": 18446744073709551615, "unsafe": 9007199254740992, "bool": true, "null": null, "arr": [1],
    "big": 1e308
  })");
  Args a(args, "cmd");
  const std::string prefix = "invalid args `";
  // Turns an accepted result into the text "(accepted)", so a hostile value that slips through
  // fails the comparison with a readable message instead of calling error() on a success.
  auto err = [](const auto& r) { return r ? std::string("(accepted)") : r.error(); };
  struct Case {
    std::string got;
    std::string want;
  };
  // The table's cases show two further rules. The null member is refused by the required string
  // and id readers, so null counts as a wrong type there. A number range is printed in exponent
  // form, -1e6 and 1e6 as -1e+06 and 1e+06.
  for (const auto& c : std::initializer_list<Case>{
           {err(a.string("missing", 10)),
            "invalid args `missing` for command `cmd`: command is missing the required key"},
           {err(a.string("num", 10)), "invalid args `num` for command `cmd`: expected a string"},
           {err(a.string("null", 10)), "invalid args `null` for command `cmd`: expected a string"},
           {err(a.string("nul", 10)), "invalid args `nul` for command `cmd`: the string contains a NUL character"},
           {err(a.string("long", 9)), "invalid args `long` for command `cmd`: expected a string of at most 9 bytes"},
           {err(a.id("neg")), "invalid args `neg` for command `cmd`: expected an unsigned integer"},
           {err(a.id("frac")), "invalid args `frac` for command `cmd`: expected an unsigned integer"},
           {err(a.id("exp")), "invalid args `exp` for command `cmd`: expected an unsigned integer"},
           {err(a.id("unsafe")), "invalid args `unsafe` for command `cmd`: expected an unsigned integer"},
           {err(a.id("text")), "invalid args `text` for command `cmd`: expected an unsigned integer"},
           {err(a.id("null")), "invalid args `null` for command `cmd`: expected an unsigned integer"},
           {err(a.integer("huge", 0, 100)), "invalid args `huge` for command `cmd`: expected an integer from 0 to 100"},
           {err(a.integer("neg", 0, 100)), "invalid args `neg` for command `cmd`: expected an integer from 0 to 100"},
           {err(a.integer("frac", 0, 100)), "invalid args `frac` for command `cmd`: expected an integer from 0 to 100"},
           {err(a.number("big", -1e6, 1e6)),
            "invalid args `big` for command `cmd`: expected a number from -1e+06 to 1e+06"},
           {err(a.number("text", -1, 1)), "invalid args `text` for command `cmd`: expected a number"},
           {err(a.boolean("num")), "invalid args `num` for command `cmd`: expected a boolean"},
           {err(a.optional_boolean("arr")), "invalid args `arr` for command `cmd`: expected a boolean"},
       }) {
    // EXPECT rather than ASSERT, so every case is still checked after one fails.
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(CoreArgs, AcceptWhatTheyPromise) {
  const Json args = Json::parse(R"({"text": "abc", "num": 5, "neg": -3, "f": 2.5, "b": false, "null": null})");
  Args a(args, "cmd");
  EXPECT_EQ(a.string("text", 3).value(), "abc");
  EXPECT_EQ(a.id("num").value(), 5u);
  EXPECT_EQ(a.integer("neg", -5, 5).value(), -3);
  EXPECT_EQ(a.number("f", 0, 3).value(), 2.5);
  EXPECT_EQ(a.boolean("b").value(), false);
  // For the optional readers, a null member and a missing key are the same: both give nullopt, not
  // an error.
  EXPECT_EQ(a.optional_string("null", 1).value(), std::nullopt);
  EXPECT_EQ(a.optional_id("missing").value(), std::nullopt);
  EXPECT_EQ(a.optional_integer("missing", 0, 1).value(), std::nullopt);
}

}  // namespace
}  // namespace fw::core
