#include "framework/command_request.h"

#include <gtest/gtest.h>

namespace fw {
namespace {

TEST(CommandName, OnlyTheOneSeparatorSlashIsNotPartOfTheName) {
  struct Case {
    std::string_view path;
    std::string_view name;
  };
  const Case cases[] = {
      {"/native_log", "native_log"},
      {"//native_log", "/native_log"},
      {"/%2Fnative_take_open_urls", "/native_take_open_urls"},
      {"/plugin%3Aopener%7Copen_url", "plugin:opener|open_url"},
      {"/native_log%00", std::string_view("native_log\0", 11)},
      {"/native%zz", "native%zz"},
      {"/native%4", "native%4"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(command_name(c.path), c.name) << c.path;
}

TEST(CommandArguments, BodiesAreObjectsOfBoundedDepthAndSize) {
  std::string deep_array(200'000, '[');
  std::string deep_object;
  for (int i = 0; i < 65; ++i) deep_object += "{\"a\":";
  deep_object += "1" + std::string(65, '}');
  std::string just_deep_enough;
  for (int i = 0; i < 63; ++i) just_deep_enough += "{\"a\":";
  just_deep_enough += "[1]" + std::string(63, '}');
  // Values as a body of tiny ones holds them: the most allowed, one more,
  // and the same count as members of an object (keys count too).
  auto zeros = [](std::size_t n) {
    std::string body = R"({"v":[)";
    for (std::size_t i = 0; i < n; ++i) body += i == 0 ? "0" : ",0";
    return body + "]}";
  };
  auto members = [](std::size_t n) {
    std::string body = "{";
    for (std::size_t i = 0; i < n; ++i) body += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":0";
    return body + "}";
  };
  auto empties = [](std::size_t n) {
    std::string body = R"({"v":[)";
    for (std::size_t i = 0; i < n; ++i) body += i == 0 ? "[]" : ",[]";
    return body + "]}";
  };
  const std::size_t most = kMaxArgumentValues;
  const std::string too_many =
      "error: the arguments of command native_log hold more than " + std::to_string(most) + " values";
  struct Case {
    std::string body;
    std::string result;  // the arguments as JSON, or "error: …"
  };
  const Case cases[] = {
      {zeros(most - 3), zeros(most - 3)},  // the object, its key and the array are values too
      {zeros(most - 2), too_many},
      {members(most / 2), too_many},
      {members(most / 2 - 1), "ok"},
      // An empty array is one value, not two.
      {empties(most - 3), "ok"},
      {empties(most - 2), too_many},
      {std::string("{\"rid\":1}\0 not JSON ]]]", 23),
       "error: invalid JSON in the arguments of command native_log: a NUL byte at offset 9"},
      // Separators inside strings are text, not values.
      {R"({"t":")" + std::string(2 * most, ',') + R"("})", R"({"t":")" + std::string(2 * most, ',') + R"("})"},
      {"", "{}"},
      {R"({"level":"warn","message":"x","level":"info"})", R"({"level":"info","message":"x"})"},
      {"{\"message\":\"" + std::string(64, '[') + "\"}", "{\"message\":\"" + std::string(64, '[') + "\"}"},
      {just_deep_enough, just_deep_enough},
      {deep_array, "error: the arguments of command native_log are nested deeper than 64 levels"},
      {deep_object, "error: the arguments of command native_log are nested deeper than 64 levels"},
      {"[1,2]", "error: the arguments of command native_log must be a JSON object"},
      {"\"text\"", "error: the arguments of command native_log must be a JSON object"},
      {"{", "error: invalid JSON in the arguments of command native_log: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto args = command_arguments("native_log", c.body);
    if (c.result.starts_with("error: ")) {
      ASSERT_FALSE(args.has_value());
      EXPECT_TRUE(("error: " + args.error()).starts_with(c.result)) << args.error();
    } else {
      ASSERT_TRUE(args.has_value()) << args.error();
      if (c.result != "ok") {
        EXPECT_EQ(args->dump(), c.result);
      }
    }
  }
}

// The refusal of a huge token is answered and logged; it must not be the token.
TEST(CommandArguments, ErrorsDoNotQuoteWholeBodies) {
  for (const std::string& body :
       {R"({"rid":1)" + std::string(20'000'000, '0') + "}", R"({"rid":")" + std::string(5'000'000, 'x') + R"(" x})"}) {
    auto args = command_arguments("native_log", body);
    ASSERT_FALSE(args.has_value());
    EXPECT_TRUE(args.error().starts_with("invalid JSON in the arguments of command native_log: ")) << args.error();
    EXPECT_LT(args.error().size(), 300u);
  }
}

// A page's text cut inside a surrogate pair arrives as a lone escape, which
// strict JSON refuses; the line must still reach the log.
TEST(CommandArguments, LoneSurrogatesBecomeTheReplacementCharacter) {
  struct Case {
    std::string_view body;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"message":"cut \ud83d"})", "cut \xEF\xBF\xBD"},
      {R"({"message":"\ude00 low first"})", "\xEF\xBF\xBD low first"},
      {R"({"message":"\ud83d\ud83d\ude00"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"({"message":"pair \uD83D\uDE00 kept"})", "pair \xF0\x9F\x98\x80 kept"},
      {R"({"message":"\\ud83d is text"})", "\\ud83d is text"},
      {R"({"message":"\"\ud800"})", "\"\xEF\xBF\xBD"},
      {R"({"\udbff":"key"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto args = command_arguments("native_log", c.body);
    ASSERT_TRUE(args.has_value()) << args.error();
    if (c.message.empty())
      EXPECT_TRUE(args->contains("\xEF\xBF\xBD"));
    else
      EXPECT_EQ(args->at("message"), c.message);
  }
}

}  // namespace
}  // namespace fw
