/*
 * Checks the Args readers against one JSON object per test. Each Args is built from those args, a
 * command name and a table of Param declarations. Each reader call returns a result that holds
 * either the value or an error text naming the key and the command. The cases cover exact refusal
 * messages, accepted values of each declared type, the range and NUL options a reader takes, and
 * refusal of any read that does not match its declaration.
 */
#include "framework/args.h"

#include <gtest/gtest.h>

namespace fw {
namespace {

// Every reader against the values a hostile page sends instead.
// Each key declared with the type its reader in the cases below checks.
constexpr Param kStrings[] = {{"missing", Type::String}, {"num", Type::String},  {"null", Type::String},
                              {"nul", Type::String},     {"long", Type::String}, {"text", Type::String}};
// Integer is the declared type for u64, id and integer reads alike, so one table serves all three.
// "text" and "null" are declared Integer here so that their refusal comes from the value, not from
// the declaration.
constexpr Param kIds[] = {{"neg", Type::Integer},    {"frac", Type::Integer},   {"exp", Type::Integer},
                          {"unsafe", Type::Integer}, {"text", Type::Integer},   {"null", Type::Integer},
                          {"huge", Type::Integer},   {"num", Type::Integer},    {"over", Type::Integer},
                          {"one", Type::Integer},    {"negzero", Type::Integer}};
// "arr" is optional because it is read through optional_boolean, and a read must match its key's
// declared presence. "num" is declared Boolean here although it is Integer in kIds, since each
// Args keeps its own table.
constexpr Param kOthers[] = {{"big", Type::Number},  {"text", Type::Number},
                             {"num", Type::Boolean}, {"arr", Type::Boolean, Presence::Optional},
                             {"b", Type::Boolean},   {"f", Type::Number}};

TEST(Args, RefuseEveryWrongTypeSizeAndRange) {
  // "unsafe" is 2^53, one past the exact range that id accepts, and "huge" is 2^64-1, the largest
  // u64. "long" holds 10 bytes, so a limit of 9 refuses it where a limit of 10 would pass.
  const Json args = Json::parse(R"({
    "text": "abc", "nul": "a\u0000b", "long": "xxxxxxxxxx", "num": 5, "neg": -1, "frac": 1.5, "exp": 1e3,
    "huge": 18446744073709551615, "unsafe": 9007199254740992, "bool": true, "null": null, "arr": [1],
    "big": 1e308, "over": 18446744073709551616, "one": 1.0, "negzero": -0
  })");
  // All three Args read the same JSON, each through its own table, so one key such as "text" can
  // be a String in one and an Integer or a Number in another.
  Args a(args, "cmd", kStrings), ids(args, "cmd", kIds), o(args, "cmd", kOthers);
  // An unexpected acceptance becomes "(accepted)", so it fails the comparison against the wanted
  // message instead of calling error() on a value.
  auto err = [](const auto& r) { return r ? std::string("(accepted)") : r.error(); };
  // got is computed as the list is built, so every reader runs before any comparison. EXPECT_EQ
  // keeps going after a mismatch, so all wrong messages are reported in one run.
  struct Case {
    std::string got;
    std::string want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {err(a.string("missing", 10)),
            "invalid args `missing` for command `cmd`: command is missing the required key"},
           {err(a.string("num", 10)), "invalid args `num` for command `cmd`: expected a string"},
           {err(a.string("null", 10)), "invalid args `null` for command `cmd`: expected a string"},
           {err(a.string("nul", 10)), "invalid args `nul` for command `cmd`: the string contains a NUL character"},
           {err(a.string("long", 9)), "invalid args `long` for command `cmd`: expected a string of at most 9 bytes"},
           {err(ids.u64("neg")), "invalid args `neg` for command `cmd`: expected an unsigned integer"},
           {err(ids.u64("frac")), "invalid args `frac` for command `cmd`: expected an unsigned integer"},
           {err(ids.id("neg")), "invalid args `neg` for command `cmd`: expected an unsigned integer"},
           {err(ids.id("frac")), "invalid args `frac` for command `cmd`: expected an unsigned integer"},
           {err(ids.id("exp")), "invalid args `exp` for command `cmd`: expected an unsigned integer"},
           {err(ids.id("unsafe")), "invalid args `unsafe` for command `cmd`: expected an unsigned integer"},
           {err(ids.id("text")), "invalid args `text` for command `cmd`: expected an unsigned integer"},
           {err(ids.id("null")), "invalid args `null` for command `cmd`: expected an unsigned integer"},
           {err(ids.integer("huge", 0, 100)),
            "invalid args `huge` for command `cmd`: expected an integer from 0 to 100"},
           {err(ids.integer("neg", 0, 100)), "invalid args `neg` for command `cmd`: expected an integer from 0 to 100"},
           {err(ids.integer("frac", 0, 100)),
            "invalid args `frac` for command `cmd`: expected an integer from 0 to 100"},
           {err(o.number("big", -1e6, 1e6)),
            "invalid args `big` for command `cmd`: expected a number from -1e+06 to 1e+06"},
           {err(o.number("text", -1, 1)), "invalid args `text` for command `cmd`: expected a number"},
           // Past 2^64 the parser gives a float; 1.0 is written with a fraction.
           {err(ids.u64("over")), "invalid args `over` for command `cmd`: expected an unsigned integer"},
           {err(ids.id("one")), "invalid args `one` for command `cmd`: expected an unsigned integer"},
           {err(ids.id("negzero")), "invalid args `negzero` for command `cmd`: expected an unsigned integer"},
           {err(o.boolean("num")), "invalid args `num` for command `cmd`: expected a boolean"},
           {err(o.optional_boolean("arr")), "invalid args `arr` for command `cmd`: expected a boolean"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Args, AcceptWhatTheyPromise) {
  // "null" is a JSON null, which the optional_string read below turns into nullopt rather than a
  // type error.
  const Json args = Json::parse(R"({"text": "abc", "num": 5, "neg": -3, "f": 2.5, "b": false, "null": null})");
  constexpr Param kDeclared[] = {{"text", Type::String},
                                 {"num", Type::Integer},
                                 {"neg", Type::Integer},
                                 {"f", Type::Number},
                                 {"b", Type::Boolean},
                                 {"null", Type::String, Presence::Optional},
                                 {"missing", Type::Integer, Presence::Optional}};
  Args a(args, "cmd", kDeclared);
  EXPECT_EQ(a.string("text", 3).value(), "abc");
  // The same value 5 is read through both id and u64, since both readers accept an Integer
  // declaration.
  EXPECT_EQ(a.id("num").value(), 5u);
  EXPECT_EQ(a.u64("num").value(), 5u);
  // Unlike u64 and id, integer takes a signed range, so -3 passes within -5 to 5.
  EXPECT_EQ(a.integer("neg", -5, 5).value(), -3);
  EXPECT_EQ(a.number("f", 0, 3).value(), 2.5);
  EXPECT_EQ(a.boolean("b").value(), false);
  EXPECT_EQ(a.optional_string("null", 1).value(), std::nullopt);
  // An optional key absent from the JSON reads as nullopt, for id and integer alike.
  EXPECT_EQ(a.optional_id("missing").value(), std::nullopt);
  EXPECT_EQ(a.optional_integer("missing", 0, 1).value(), std::nullopt);
}

// The whole 64-bit range for the application's ids, the exact 2^53 range for
// the framework's; NUL characters only where the body asked to keep them.
TEST(Args, RangesAndNulAreTheReadersChoice) {
  // max is 2^64-1: u64 takes it, while id refuses it for lying past 2^53.
  const Json args = Json::parse(R"({"max": 18446744073709551615, "nul": "a\u0000b"})");
  constexpr Param kDeclared[] = {{"max", Type::Integer}, {"nul", Type::String}};
  Args a(args, "cmd", kDeclared);
  EXPECT_EQ(a.u64("max").value(), 18446744073709551615u);
  EXPECT_FALSE(a.id("max").has_value());
  // The expected text is built with an explicit length of 3, so the embedded NUL takes part in the
  // comparison.
  EXPECT_EQ(a.string("nul", kAnyLength, Nul::Keep).value(), std::string("a\0b", 3));
  EXPECT_FALSE(a.string("nul", kAnyLength).has_value());
}

// A body that reads what its row does not declare fails on every call, so the
// page's declarations can never drift from what the body reads.
TEST(Args, ABodyReadsOnlyWhatItsRowDeclares) {
  const Json args = Json::parse(R"({"url": "https://x.example", "id": 1})");
  // "id" is present in the JSON but undeclared here, so reading it is refused even though its
  // value would suit u64.
  constexpr Param kDeclared[] = {{"url", Type::String}, {"maybe", Type::String, Presence::Optional}};
  Args a(args, "open", kDeclared);
  struct Case {
    const char* what;
    std::expected<std::string, std::string> got;
  };
  // Readers return different value types, so each result is reduced to an expected of strings to
  // fit one Case type.
  const auto refusal = [](auto result) -> std::expected<std::string, std::string> {
    if (result) return "(accepted)";
    return std::unexpected(result.error());
  };
  for (const auto& c : std::initializer_list<Case>{
           {"an undeclared key", refusal(a.u64("id"))},
           {"a declared key read as another type", refusal(a.boolean("url"))},
           {"a required key read as optional", refusal(a.optional_string("url", 10))},
           {"an optional key read as required", refusal(a.string("maybe", 10))},
           {"a renamed key", refusal(a.string("uri", 10))},
       }) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got.has_value());
    // Every mismatch is reported with the same phrase, whatever kind of mismatch it is.
    EXPECT_NE(c.got.error().find("which its declaration does not say"), std::string::npos) << c.got.error();
  }
  // A read that matches its declaration still succeeds on the same Args after the refusals.
  EXPECT_EQ(a.string("url", 100).value(), "https://x.example");
}

}  // namespace
}  // namespace fw
