#include "apple_signin/apple_signin.h"

#include <string>

#include <gtest/gtest.h>

#include "apple_signin/apple_signin_internal.h"

namespace apple_signin {
namespace {

constexpr const char* kNulls =
    R"("identityToken":null,"authorizationCode":null,"user":null,"email":null,"firstName":null,"lastName":null})";

TEST(ParseResult, AdapterAnswers) {
  struct Case {
    const char* answer;
    std::expected<std::string, std::string> expected;  // the result JSON or the failure
  };
  const Case cases[] = {
      {R"({"identityToken":"tok","authorizationCode":"code","user":"u1","email":"a@b.c","firstName":"Ada","lastName":"L"})",
       R"({"cancelled":false,"identityToken":"tok","authorizationCode":"code","user":"u1","email":"a@b.c","firstName":"Ada","lastName":"L"})"},
      {R"({"identityToken":"tok","user":"u1"})",
       R"({"cancelled":false,"identityToken":"tok","authorizationCode":null,"user":"u1","email":null,"firstName":null,"lastName":null})"},
      {R"({"cancelled":true})", std::string(R"({"cancelled":true,)") + kNulls},
      {R"({})", std::string(R"({"cancelled":false,)") + kNulls},
      {R"({"cancelled":false,"email":null,"extra":[1]})", std::string(R"({"cancelled":false,)") + kNulls},
      {R"({"error":"Sign in with Apple is not available on this platform"})",
       std::unexpected("Sign in with Apple is not available on this platform")},
      {R"({"error":""})", std::unexpected("")},
      {R"({"error":"x","identityToken":"tok"})", std::unexpected("x")},
      // An error that is not a string is ignored and the rest read as a result.
      {R"({"error":5,"cancelled":true})", std::string(R"({"cancelled":true,)") + kNulls},
  };
  for (const auto& c : cases) {
    auto result = parse_result(c.answer);
    if (c.expected) {
      ASSERT_TRUE(result) << c.answer << ": " << result.error();
      EXPECT_EQ(to_json(*result).dump(), *c.expected) << c.answer;
    } else {
      EXPECT_EQ(result.error(), c.expected.error()) << c.answer;
    }
  }
}

TEST(ParseResult, MalformedAnswersFailWithTheReadersDescription) {
  for (const char* answer : {"", "{", "[]", "\"text\"", R"({"cancelled":"yes"})", R"({"cancelled":1})",
                             R"({"email":5})", R"({"identityToken":{"a":1}})", R"({"lastName":false})"}) {
    auto result = parse_result(answer);
    ASSERT_FALSE(result) << answer;
    EXPECT_FALSE(result.error().empty()) << answer;
  }
  EXPECT_NE(parse_result(R"({"email":5})").error().find("email"), std::string::npos);
}

class SignIn : public ::testing::Test {
 protected:
  void TearDown() override { imp::adapter() = ornix_apple_sign_in; }
  static inline std::string seen_nonce;
  static inline const char* answer = nullptr;
};

TEST_F(SignIn, NonceIsTrimmedCleanedAndRequired) {
  imp::adapter() = [](const char* nonce, ornix_result_fn done, void* context) {
    seen_nonce = nonce;
    done(context, answer);
  };
  answer = R"({"identityToken":"tok"})";
  using namespace std::string_literals;
  struct Case {
    std::string nonce;
    const char* passed;
  };
  const Case cases[] = {{" \u00a0abc\n", "abc"}, {"a\0b\0"s, "ab"}, {"\u3000x y\u2003", "x y"}};
  for (const auto& c : cases) {
    seen_nonce = "(not called)";
    EXPECT_TRUE(native_apple_sign_in(c.nonce));
    EXPECT_EQ(seen_nonce, c.passed);
  }
  for (const char* blank : {"", " \t\n", "\u3000\u00a0"}) {
    seen_nonce = "(not called)";
    EXPECT_EQ(native_apple_sign_in(blank), std::unexpected(std::string("nonce is required")));
    EXPECT_EQ(seen_nonce, "(not called)");
  }
  answer = nullptr;  // a null answer counts as the empty object
  EXPECT_EQ(native_apple_sign_in("n")->dump(), std::string(R"({"cancelled":false,)") + kNulls);
  answer = "{\"identityToken\":\"t\xFF\"}";
  EXPECT_EQ((*native_apple_sign_in("n"))["identityToken"], "t\xEF\xBF\xBD");
}

TEST_F(SignIn, DroppedCallAndThePlatformAdapter) {
  imp::adapter() = [](const char*, ornix_result_fn, void* context) { imp::drop(context); };
  EXPECT_EQ(native_apple_sign_in("n"), std::unexpected(std::string("Sign in with Apple call was dropped")));
  imp::adapter() = ornix_apple_sign_in;
  EXPECT_EQ(native_apple_sign_in("n"),
            std::unexpected(std::string("Sign in with Apple is not available on this platform")));
}

}  // namespace
}  // namespace apple_signin
