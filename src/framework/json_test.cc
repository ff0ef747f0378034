/*
 * Exercises the JSON helpers through table-driven gtest cases: each test lists inputs with their
 * expected outcome and loops over them. It checks parse_json's rules on duplicate keys, trailing
 * text, NUL bytes and error length, and checks is_unsigned_integer on parsed numbers. The two
 * cheap scans are run next to parse_json on the same texts, so a count or depth they report must
 * agree with what a real parse accepts.
 */
#include "framework/json.h"

#include <gtest/gtest.h>

#include "framework/utf8.h"

namespace fw {
namespace {

// Key sets are kept per object, so the same key in sibling objects passes while a repeat inside
// one object fails, at any depth; with Allow every case parses.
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
  // The library's bracketed prefix must be gone from the message; an empty text fails because the
  // parser finds no value at all.
  EXPECT_EQ(trailing.error().find("[json.exception"), std::string::npos) << trailing.error();
  EXPECT_FALSE(parse_json("").has_value());
}

// What follows a NUL was never read by the parser; a refusal quoting a huge
// token would be as large as the token.
TEST(ParseJson, NulBytesAreRefusedAndErrorTextsStayShort) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  // Offsets count bytes before the first NUL, and the NUL check runs before any parsing. In the
  // fourth case the NUL sits inside a string at index 7 and is refused all the same, while the
  // escaped form is ordinary text.
  const Case cases[] = {
      {"{\"a\":1}\0 not JSON ]]]"s, "a NUL byte at offset 7"},
      {"{\"a\":1}\0"s, "a NUL byte at offset 7"},
      {"\0"s, "a NUL byte at offset 0"},
      {"{\"a\":\"x\0y\"}"s, "a NUL byte at offset 7"},
      {"{\"a\":\"x\\u0000y\"}", ""},  // an escaped NUL is text like any other
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    EXPECT_EQ(parsed.has_value(), c.error.empty()) << c.text;
    if (!parsed) {
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  // Each text fails with a message that would quote a huge token: a 20-million-digit number, a
  // long string followed by junk, a duplicate megabyte key, and an unfinished string holding
  // multi-byte characters. The size bound sits just above kMaxMessageBytes, and comparing the
  // message with its utf8_lossy form shows the shortening never splits a character.
  for (const std::string& text :
       {"1" + std::string(20'000'000, '0'), "[\"" + std::string(1'000'000, 'x') + "\" x]",
        "{\"" + std::string(1'000'000, 'k') + "\":1,\"" + std::string(1'000'000, 'k') + "\":2}",
        "[\"" + std::string(300, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9" + std::string(300, 'y')}) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_LE(parsed.error().size(), 210u) << parsed.error().substr(0, 100);
    EXPECT_EQ(utf8_lossy(parsed.error()), parsed.error());  // never cut inside a character
  }
}

TEST(ParseJson, ValueCountIsExactForValidTextAndBoundsTheRest) {
  struct Case {
    std::string text;
    std::size_t values;  // what a parser makes, keys included
  };
  // Builds "[item,item,...]" with n items; for example, repeat("[]", 2) gives "[[],[]]".
  auto repeat = [](std::string_view item, std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) (out += i == 0 ? "" : ",") += item;
    return out + "]";
  };
  // For {"a":[],"b":{"c":[1,"]"]}} the count is 9: the outer object, keys a and b, the empty
  // array, the inner object, key c, its array, 1 and "]"; the bracket inside the string is
  // skipped. repeat("[[],{}]", 100) gives 1 + 100 × 3 = 301.
  const Case cases[] = {
      {"0", 1},
      {"[]", 1},
      {"{}", 1},
      {"[ ]", 1},
      {"[ 1 ]", 2},
      {repeat("[]", 1000), 1001},
      {repeat("{ }", 1000), 1001},
      {repeat("[[],{}]", 100), 301},
      {R"({"a":[],"b":{"c":[1,"]"]}})", 9},
      {"[\n\t[ ],\r\n{\n}\n]", 3},
      {R"(["[,{", "\"", ":"])", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    ASSERT_TRUE(parse_json(c.text).has_value());
    EXPECT_FALSE(holds_more_values_than(c.text, c.values));
    if (c.values > 1) {
      // Passing at the exact count but failing at one less proves the count is exact for valid
      // text, not just an upper bound.
      EXPECT_TRUE(holds_more_values_than(c.text, c.values - 1));
    }
  }
}

TEST(ParseJson, NestingIsBoundedAndBracketsInStringsDoNotCount) {
  struct Case {
    std::string text;
    bool deeper;
  };
  // The last case nests 40 + 1 + 30 = 71 levels, past the limit of 64 even though the object sits
  // in the middle.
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
  // 18446744073709551615 is the largest 64-bit unsigned value; one more no longer fits an integer,
  // and "-0" carries a sign, so both report false.
  const Case cases[] = {{"0", true},    {"42", true},   {"18446744073709551615", true},  {"-1", false},   {"-0", false},
                        {"3.0", false}, {"1e3", false}, {"18446744073709551616", false}, {"\"7\"", false}};
  // Every text here is valid, so the result is dereferenced without a check.
  for (const auto& c : cases) EXPECT_EQ(is_unsigned_integer(*parse_json(c.text)), c.is_unsigned) << c.text;
}

}  // namespace
}  // namespace fw
