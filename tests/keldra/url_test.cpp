#include "keldra/url.h"

#include <gtest/gtest.h>

#include <string>

#include "keldra/client.h"

namespace harbinet::keldra {
namespace {

TEST(ParseURL, Parts) {
  struct Case {
    const char* raw;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"https://k.example/api/me", "https", "k.example", "/api/me", ""},
      {"HTTP://127.0.0.1:8080/api/x?workspace_slug=a+b#frag", "http", "127.0.0.1:8080", "/api/x",
       "workspace_slug=a+b"},
      {"http://[::1]:9/api", "http", "[::1]:9", "/api", ""},
      {"http://user:pw@host/p", "http", "host", "/p", ""},
      {"http://h/api/cards/a%2Fb%20c", "http", "h", "/api/cards/a/b c", ""},
      {"http://h", "http", "h", "", ""},
      {"/api/me", "", "", "/api/me", ""},
      {"//h/p", "", "h", "/p", ""},
      {"api/me", "", "", "api/me", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawQuery, c.query);
  }
}

TEST(ParseURL, Errors) {
  struct Case {
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {"http://h/a%zzb", R"(parse "http://h/a%zzb": invalid URL escape "%zz")"},
      {"http://h/a%4", R"(parse "http://h/a%4": invalid URL escape "%4")"},
      {"http://h/a\nb", "parse \"http://h/a\\nb\": net/url: invalid control character in URL"},
      {"http://[::1/api", R"(parse "http://[::1/api": missing ']' in host)"},
      {"http://h:80x/api", R"(parse "http://h:80x/api": invalid port ":80x" after host)"},
      {"http://h h/api", R"(parse "http://h h/api": invalid character " " in host name)"},
      {"://h/api", R"(parse "://h/api": missing protocol scheme)"},
      {"a:b/c:d", ""},  // a scheme "a" with opaque data: no error
      {"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
      {"http://h/p#%zz", R"(parse "http://h/p#%zz": invalid URL escape "%zz")"},
      {"http://b{ad@h/p", R"(parse "http://b{ad@h/p": net/url: invalid userinfo)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    if (*c.want == '\0') {
      EXPECT_TRUE(u) << u.error().message();
      continue;
    }
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), c.want);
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
      {"keldra.example/api", true},  // no scheme: the transport assumes http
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
      {"localhost:8080", false},
      {"ftp://keldra.example", false},  // refused by the transport, never sent
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SendsKeyInClear(c.url), c.clear) << c.url;
  }
}

}  // namespace
}  // namespace harbinet::keldra
