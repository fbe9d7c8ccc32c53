#include "keldra/url.h"

#include <gtest/gtest.h>

#include <string>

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
  auto st = refuseEmptyPathSegment("http://h/api/workspaces/ws/boards/b/cards//claim");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "refusing request: URL path \"/api/workspaces/ws/boards/b/cards//claim\" contains "
            "an empty segment (a caller-supplied ID is likely blank)");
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

}  // namespace
}  // namespace harbinet::keldra
