/*
 * Table-driven checks of both dev_server functions. The first test shows which address texts
 * parse_dev_server accepts and how it normalizes them. The second shows which app-origin URLs
 * dev_server_request_url maps onto a fixed loopback server, and the exact target it builds for
 * each.
 */
#include "framework/dev_server.h"

#include <gtest/gtest.h>

namespace fw {
namespace {

TEST(DevServer, OnlyAnOriginOnThisMachineServesTheAppOrigin) {
  struct Case {
    const char* text;
    const char* answer;  // null: refused
  };
  // Accepted cases show the normalization: a trailing "/" is dropped and an upper-case host comes
  // back lower-case. Refused ones cover a missing port, https, a non-loopback host, a host that
  // only starts with "127.", an octet over 255, three parts, a trailing-dot name, user
  // information, a path or query, no scheme, and empty text.
  const Case cases[] = {
      {"http://127.0.0.1:5173", "http://127.0.0.1:5173"},
      {"http://127.0.0.1:5173/", "http://127.0.0.1:5173"},
      {"http://LOCALHOST:5173", "http://localhost:5173"},
      {"http://127.1.2.3:80", "http://127.1.2.3:80"},
      {"http://[::1]:5173", "http://[::1]:5173"},
      {"http://127.0.0.1", nullptr},         // no port
      {"https://127.0.0.1:5173", nullptr},   // the dev server speaks plain HTTP
      {"http://192.168.1.5:5173", nullptr},  // another machine gets the bridge
      {"http://127.0.0.1.example.com:5173", nullptr},
      {"http://127.0.0.256:5173", nullptr},
      {"http://127.0.0:5173", nullptr},
      {"http://localhost.:5173", nullptr},
      {"http://user@127.0.0.1:5173", nullptr},
      {"http://127.0.0.1:5173/web", nullptr},
      {"http://127.0.0.1:5173/?x", nullptr},
      {"127.0.0.1:5173", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // Puts the input text into gtest's failure output, since one test runs every case in a loop.
    SCOPED_TRACE(c.text);
    auto answer = parse_dev_server(c.text);
    if (c.answer == nullptr) {
      EXPECT_FALSE(answer.has_value());
    } else {
      // ASSERT leaves the test before an error result is dereferenced, printing the refusal reason
      // it carried.
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(*answer, c.answer);
    }
  }
}

TEST(DevServer, RequestsKeepTheirPathAndQueryAndNeverLeaveTheServer) {
  const std::string server = "http://127.0.0.1:5173";
  struct Case {
    const char* app_url;
    const char* target;  // null: refused
  };
  // Targets keep percent-escapes such as %2F exactly as sent, drop a fragment, and turn a bare
  // origin into "/". A doubled slash or a leading "@" stays part of the path instead of naming
  // another host. Another host, a port, user information, another scheme or a relative address is
  // refused.
  const Case cases[] = {
      {"ornix://localhost", "http://127.0.0.1:5173/"},
      {"ornix://localhost/", "http://127.0.0.1:5173/"},
      {"ornix://localhost/chat/c%2F1", "http://127.0.0.1:5173/chat/c%2F1"},
      {"ornix://localhost/src/main.tsx?t=1700000000", "http://127.0.0.1:5173/src/main.tsx?t=1700000000"},
      {"ornix://localhost/node_modules/.vite/deps/preact.js?v=ab12",
       "http://127.0.0.1:5173/node_modules/.vite/deps/preact.js?v=ab12"},
      {"ornix://localhost/@vite/client", "http://127.0.0.1:5173/@vite/client"},
      {"ornix://localhost/@fs/work/web/src/a.ts", "http://127.0.0.1:5173/@fs/work/web/src/a.ts"},
      {"ornix://localhost/a#frag", "http://127.0.0.1:5173/a"},
      // A path that looks like an authority stays a path on the server.
      {"ornix://localhost//evil.example/x", "http://127.0.0.1:5173//evil.example/x"},
      {"ornix://localhost/@evil.example", "http://127.0.0.1:5173/@evil.example"},
      {"ornix://other/x", nullptr},
      {"ornix://localhost:8080/x", nullptr},
      {"ornix://user@localhost/x", nullptr},
      {"http://localhost/x", nullptr},
      {"/x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_url);
    auto target = dev_server_request_url(server, c.app_url);
    if (c.target == nullptr) {
      EXPECT_FALSE(target.has_value());
    } else {
      ASSERT_TRUE(target.has_value()) << target.error();
      EXPECT_EQ(*target, c.target);
    }
  }
}

}  // namespace
}  // namespace fw
