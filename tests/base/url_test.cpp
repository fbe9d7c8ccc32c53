/*
 * Checks how a URL string is split into parts, which inputs are refused and with what message, how
 * a parsed URL is written out again, and which host names count as loopback. Parsing comes first
 * in the URL tests: a result is checked for success before its fields are read. The decoded path
 * and the path as it was written are separate results, since decoding turns %2F into a plain slash
 * and cannot be undone.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <string>

namespace harbinet::base {
namespace {

// The scheme is lower-cased and the path is percent-decoded, but the query is left as written, so
// "a+b" keeps its plus. host keeps the port and the IPv6 brackets, while hostname() and port()
// give the bare pieces: "[::1]:9" splits into "::1" and "9".
TEST(ParseURL, Parts) {
  struct Case {
    const char* raw;
    const char* scheme;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
    const char* query;
    const char* opaque;
  };
  const Case cases[] = {
      {"https://k.example/api/me", "https", "k.example", "k.example", "", "/api/me", "", ""},
      {"HTTP://127.0.0.1:8080/api/x?workspace_slug=a+b#frag", "http", "127.0.0.1:8080", "127.0.0.1",
       "8080", "/api/x", "workspace_slug=a+b", ""},
      {"http://[::1]:9/api", "http", "[::1]:9", "::1", "9", "/api", "", ""},
      {"http://[::1]/api", "http", "[::1]", "::1", "", "/api", "", ""},
      {"http://[fe80::1%25eth0]:80/", "http", "[fe80::1%eth0]:80", "fe80::1%eth0", "80", "/", "",
       ""},
      {"http://user:pw@host/p", "http", "host", "host", "", "/p", "", ""},
      {"http://h/api/cards/a%2Fb%20c", "http", "h", "h", "", "/api/cards/a/b c", "", ""},
      {"http://h", "http", "h", "h", "", "", "", ""},
      {"http://h:", "http", "h:", "h", "", "", "", ""},
      {"http://%C3%A9t%C3%A9.example/", "http", "\u00e9t\u00e9.example", "\u00e9t\u00e9.example",
       "", "/", "", ""},
      {"/api/me", "", "", "", "", "/api/me", "", ""},
      {"//h/p", "", "h", "h", "", "/p", "", ""},
      {"///h/p", "", "", "", "", "///h/p", "", ""},
      {"api/me", "", "", "", "", "api/me", "", ""},
      // Without "//" there is no host: "host:port" reads as a scheme and opaque data.
      {"keldra.example:8000", "keldra.example", "", "", "", "", "", "8000"},
      {"localhost:8080/api", "localhost", "", "", "", "", "", "8080/api"},
      {"http:keldra.example", "http", "", "", "", "", "", "keldra.example"},
  };
  for (const Case& c : cases) {
    // Labels any failure in this pass with the raw URL, which the field checks below do not print
    // themselves.
    SCOPED_TRACE(c.raw);
    auto u = parse_url(c.raw);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostname(), c.hostname);
    EXPECT_EQ(u->port(), c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
    EXPECT_EQ(u->opaque, c.opaque);
  }
}

// Userinfo stays encoded while the fragment is decoded. Decoding "us%40r:p%3Aw" would give
// "us@r:p:w", where the colon that separates name and password can no longer be told from the one
// inside the password.
TEST(ParseURL, UserinfoAndFragment) {
  auto u = parse_url("https://us%40r:p%3Aw@h/p#sec%20tion");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->userinfo, "us%40r:p%3Aw");
  EXPECT_EQ(u->fragment, "sec tion");
  EXPECT_EQ(u->path, "/p");
}

// The message quotes the whole input with its control characters escaped, then gives the reason. A
// bad escape is reported by the three characters from the percent sign, or fewer if the text ends
// first, as with "%4".
TEST(ParseURL, Errors) {
  struct Case {
    const char* raw;
    const char* want;
  };
  // Hosts are stricter than paths: %41 is well-formed hex for an ASCII letter and is refused in a
  // host, though a path accepts it. A colon in the first segment is refused when the text before
  // it cannot be a scheme, as "1a" cannot because it starts with a digit.
  const Case cases[] = {
      {"http://h/a%zzb", R"(parse "http://h/a%zzb": invalid URL escape "%zz")"},
      {"http://h/a%4", R"(parse "http://h/a%4": invalid URL escape "%4")"},
      {"http://h/a\nb", "parse \"http://h/a\\nb\": net/url: invalid control character in URL"},
      {"http://h/a\x7f", "parse \"http://h/a\\x7f\": net/url: invalid control character in URL"},
      {"http://[::1/api", R"(parse "http://[::1/api": missing ']' in host)"},
      {"http://h:80x/api", R"(parse "http://h:80x/api": invalid port ":80x" after host)"},
      {"http://[::1]x/api", R"(parse "http://[::1]x/api": invalid port "x" after host)"},
      {"http://h h/api", R"(parse "http://h h/api": invalid character " " in host name)"},
      {"http://a{b.example/", R"(parse "http://a{b.example/": invalid character "{" in host name)"},
      {"http://%41pi.example/", R"(parse "http://%41pi.example/": invalid URL escape "%41")"},
      {"://h/api", R"(parse "://h/api": missing protocol scheme)"},
      {"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
      {"http://h/p#%zz", R"(parse "http://h/p#%zz": invalid URL escape "%zz")"},
      {"http://b{ad@h/p", R"(parse "http://b{ad@h/p": net/url: invalid userinfo)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = parse_url(c.raw);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), c.want);
  }
}

TEST(ParseURL, StringGivesTheTransportWhatWasRead) {
  struct Case {
    const char* raw;
    const char* escapedPath;
    const char* out;
  };
  const Case cases[] = {
      {"http://h/api/me", "/api/me", "http://h/api/me"},
      {"http://h/api/cards/a b", "/api/cards/a%20b", "http://h/api/cards/a%20b"},
      {"http://h/api/cards/\u00e9", "/api/cards/%C3%A9", "http://h/api/cards/%C3%A9"},
      // A valid escape as written stays as written; an encoded slash stays encoded.
      {"http://h/api/a%2Fb", "/api/a%2Fb", "http://h/api/a%2Fb"},
      {"http://h/api/a%41", "/api/a%41", "http://h/api/a%41"},
      {"http://h/p;x=1,y:z@w", "/p;x=1,y:z@w", "http://h/p;x=1,y:z@w"},
      {"https://u:p@h:8443/p?q=a+b&r=%2F", "/p", "https://u:p@h:8443/p?q=a+b&r=%2F"},
      {"http://h/p?", "/p", "http://h/p?"},
      {"http://h", "", "http://h"},
      {"http://[::1]:80/x#top", "/x", "http://[::1]:80/x#top"},
      {"mailto:ops@keldra.example", "", "mailto:ops@keldra.example"},
      {"/relative/p a", "/relative/p%20a", "/relative/p%20a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = parse_url(c.raw);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->escaped_path(), c.escapedPath);
    EXPECT_EQ(u->string(), c.out);
    // What string() gives reads back to the same parts.
    auto again = parse_url(u->string());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->path, u->path);
    EXPECT_EQ(again->host, u->host);
    EXPECT_EQ(again->raw_query, u->raw_query);
  }
}

// The name must match as a whole, so "localhost.evil" and "127.0.0.1.evil" do not pass on their
// prefix.
TEST(IsLoopbackHost, Table) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST.", true},
      {"127.0.0.1", true},
      {"127.200.3.4", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"fe80::1%eth0", false},
      {"128.0.0.1", false},
      {"10.0.0.5", false},
      {"localhost.evil", false},
      {"127.0.0.1.evil", false},
      {"", false},
      {"2001:db8::1", false},
      {"keldra.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace harbinet::base
