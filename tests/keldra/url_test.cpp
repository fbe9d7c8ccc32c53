/*
 * Checks what happens to a platform address between configuration and the first byte sent. Tables
 * feed CheckBaseURL with configured base URLs, refuseEmptyPathSegment with complete request URLs,
 * and SendsKeyInClear with addresses that may or may not expose the key on the network. The last
 * test then goes through a real Client against a local fake platform, to show that an unusable
 * base URL is stopped there too, even when CheckBaseURL was never called. Messages are compared in
 * full, so rewording one means changing its row.
 */
#include "keldra/url.h"

#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "fake_platform.h"
#include "keldra/client.h"

namespace harbinet::keldra {
namespace {

TEST(CheckBaseURL, Table) {
  struct Case {
    const char* url;
    const char* want;  // "" when accepted
  };
  const Case cases[] = {
      {"https://keldra.example", ""},
      {"http://127.0.0.1:8000", ""},
      {"HTTPS://keldra.example:8443/base", ""},
      {"http://[::1]:8000/", ""},
      {"keldra.example:8000",
       "keldra.api_url \"keldra.example:8000\" does not start with http:// or https://: write "
       "the scheme out (https://, or http:// for a platform on this machine)"},
      {"localhost:8000",
       "keldra.api_url \"localhost:8000\" does not start with http:// or https://: write the "
       "scheme out (https://, or http:// for a platform on this machine)"},
      {"keldra.example/api",
       "keldra.api_url \"keldra.example/api\" does not start with http:// or https://: write the "
       "scheme out (https://, or http:// for a platform on this machine)"},
      {"http:keldra.example",
       "keldra.api_url \"http:keldra.example\" does not start with http:// or https://: write "
       "the scheme out (https://, or http:// for a platform on this machine)"},
      {"ftp://keldra.example",
       "keldra.api_url \"ftp://keldra.example\" has the scheme \"ftp\": only http and https are "
       "supported"},
      {"https:///api", "keldra.api_url \"https:///api\" names no host"},
      {"https://keldra.example/?x=1",
       "keldra.api_url \"https://keldra.example/?x=1\" holds a query or a fragment: request "
       "paths are appended to it"},
      {"https://keldra.example#top",
       "keldra.api_url \"https://keldra.example#top\" holds a query or a fragment: request "
       "paths are appended to it"},
      {"http://keldra example", R"(keldra.api_url: parse "http://keldra example": invalid )"
                                R"(character " " in host name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = CheckBaseURL(c.url);
    // want is a plain character pointer, so comparing it with "" would compare addresses; looking
    // at the first character tests for the empty string.
    if (*c.want == '\0') {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(RefuseEmptyPathSegment, Table) {
  struct Case {
    const char* url;
    bool refused;
  };
  // One empty segment at the very end is allowed, which is what a single trailing slash leaves.
  // "/api/me//" has another before it and is refused. In "/api/a%2F/b" the escape decodes to a
  // slash, giving "/api/a//b" and so an empty segment in the middle.
  const Case cases[] = {
      {"http://h/api/me", false},
      {"http://h/api/me/", false},  // one trailing slash
      {"http://h/", false},
      {"http://h", false},
      {"http://h/api/workspaces/ws/boards/b/cards/", false},
      {"http://h/api/workspaces/ws/boards/b/cards//claim", true},  // blank card id
      {"http://h/api/workspaces//boards", true},
      {"http://h//api/me", true},  // base URL with a trailing slash
      {"http://h/api/me//", true},
      {"http://h/api/notes?card_id=", false},  // only the path counts
      {"http://h/api/a%2F/b", true},           // the decoded path is what is split
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = refuseEmptyPathSegment(c.url);
    EXPECT_EQ(!st, c.refused);
  }
  // The message quotes the path alone, without scheme or host.
  auto st = refuseEmptyPathSegment("http://h/api/workspaces/ws/boards/b/cards//claim");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "refusing request: URL path \"/api/workspaces/ws/boards/b/cards//claim\" contains "
            "an empty segment (a caller-supplied ID is likely blank)");
  // A URL that can't be parsed is refused as well, with the parser's reason instead of the one
  // about segments.
  auto bad = refuseEmptyPathSegment("http://h/a%zz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            R"(parsing request URL: parse "http://h/a%zz": invalid URL escape "%zz")");
}

TEST(SendsKeyInClear, Table) {
  struct Case {
    const char* url;
    bool clear;
  };
  const Case cases[] = {
      {"https://keldra.example", false},
      {"HTTPS://keldra.example/", false},
      {"http://keldra.example", true},
      {"HTTP://Keldra.Example:8080/base", true},
      {"http://10.0.0.5:8080", true},
      {"http://[2001:db8::1]:80", true},
      {"keldra.example/api", false},  // refused at start-up: never sent anywhere
      {"http://localhost:8080", false},
      {"http://LOCALHOST./x", false},
      {"http://127.0.0.1:9000", false},
      {"http://127.200.3.4", false},
      {"http://[::1]:9000", false},
      {"http://[::ffff:127.0.0.1]:9000", false},
      {"http://user:pw@127.0.0.1/", false},
      {"http://localhost.evil.example", true},
      {"http://127.0.0.1.evil.example", true},
      {"http://128.0.0.1", true},
      {"keldra.example:8000", false},   // a scheme "keldra.example", refused at start-up
      {"ftp://keldra.example", false},  // refused, never sent
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SendsKeyInClear(c.url), c.clear) << c.url;
  }
}

// The client itself never lets the transport guess a scheme, whoever built it.
TEST(ClientURL, OnlyAbsoluteHttpURLsAreSent) {
  testing::FakePlatform platform;
  platform.on("GET /api/me", testing::Reply{200, R"({"id":"u1"})"});
  const std::string port = platform.url().substr(platform.url().rfind(':') + 1);
  struct Case {
    std::string base;
    std::string want;  // "" when the request goes out
  };
  auto notHttp = [](const std::string& url) {
    return "refusing request: URL \"" + url + "/api/me\" is not an absolute http or https URL";
  };
  const Case cases[] = {
      {platform.url(), ""},
      {"localhost:" + port, notHttp("localhost:" + port)},
      {"//localhost:" + port, notHttp("//localhost:" + port)},
      {"ftp://localhost:" + port, notHttp("ftp://localhost:" + port)},
      {"127.0.0.1:" + port, "parsing request URL: parse \"127.0.0.1:" + port +
                                "/api/me\": first path segment in URL cannot contain colon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    // The platform is shared by all rows, so each one measures the growth of the log and not its
    // size.
    const size_t before = platform.seen().size();
    Client client(c.base, "k");
    auto me = client.GetMe(base::Context::background());
    if (c.want.empty()) {
      ASSERT_TRUE(me) << me.error().message();
      EXPECT_EQ(platform.seen().size(), before + 1);
      continue;
    }
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error().message(), c.want);
    // An unchanged log proves the refusal came before anything was sent.
    EXPECT_EQ(platform.seen().size(), before);
  }
}

}  // namespace
}  // namespace harbinet::keldra
