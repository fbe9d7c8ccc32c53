// Request URLs from path patterns: identifiers that would change the request's path are
// refused with the operation's name; the rest are percent-encoded where a path needs it.
#include "keldra/endpoint.h"

#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "keldra/client.h"
#include "testing/sandbox.h"

namespace harbinet::keldra {
namespace {

// Pins how endpoint() joins a base URL, a path pattern and labelled identifiers into a URL or an
// error. The first two tests call it directly; the last goes through Client and compares the raw
// target the sandbox logged. Paths and queries follow different rules: a space becomes %20 in a
// path but + in a query, and "/" is refused in an identifier but escaped in a query value.
TEST(Endpoint, IdentifiersInPaths) {
  struct Case {
    // A std::string and not a C string, because one case holds a NUL byte that would end a C
    // string after "a".
    std::string id;
    const char* want;  // the URL, or the error text
    bool refused;
  };
  // Encoding works on UTF-8 bytes, so é becomes %C3%A9. "." and ".." are refused as path steps,
  // while "..." is an ordinary name. A "%" is refused too: "a%2Fb" would decode to "a/b".
  const Case cases[] = {
      {"card-7", "http://h/api/cards/card-7/claim", false},
      {"card 7", "http://h/api/cards/card%207/claim", false},
      {"caf\u00e9", "http://h/api/cards/caf%C3%A9/claim", false},
      {"a:b@c+d=e;f,g!$&'()*~", "http://h/api/cards/a:b@c+d=e;f,g!$&'()*~/claim", false},
      {"a\"b<c>d\\e^f`g{h|i}", "http://h/api/cards/a%22b%3Cc%3Ed%5Ce%5Ef%60g%7Bh%7Ci%7D/claim",
       false},
      {"...", "http://h/api/cards/.../claim", false},
      {"a/b", R"(Op: refusing card id "a/b" in the URL path: it holds "/")", true},
      {"a?b", R"(Op: refusing card id "a?b" in the URL path: it holds "?")", true},
      {"a#b", R"(Op: refusing card id "a#b" in the URL path: it holds "#")", true},
      {"a%2Fb", R"(Op: refusing card id "a%2Fb" in the URL path: it holds "%")", true},
      {"a\nb", R"(Op: refusing card id "a\nb" in the URL path: it holds a control character)",
       true},
      {std::string("a\0b", 3),
       R"(Op: refusing card id "a\x00b" in the URL path: it holds a control character)", true},
      {"a\x7f", R"(Op: refusing card id "a\x7f" in the URL path: it holds a control character)",
       true},
      {".", R"(Op: refusing card id "." in the URL path: it is ".")", true},
      {"..", R"(Op: refusing card id ".." in the URL path: it is "..")", true},
      {"",
       "Op: refusing request: URL path \"/api/cards//claim\" contains an empty segment (a "
       "caller-supplied ID is likely blank)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // cardID supplies the "card id" wording of the refusals, and "Op" their prefix.
    auto url = endpoint("http://h", "Op", "/api/cards/{}/claim", {cardID(c.id)});
    if (c.refused) {
      ASSERT_FALSE(url) << *url;
      EXPECT_EQ(url.error().message(), c.want);
      // The blank identifier fails a different check, on the empty path segment, so its error must
      // not match ErrUnsafePathID.
      EXPECT_EQ(base::is(url.error(), ErrUnsafePathID), !c.id.empty());
    } else {
      ASSERT_TRUE(url) << url.error().message();
      EXPECT_EQ(*url, c.want);
    }
  }
}

TEST(Endpoint, EveryIdentifierIsCheckedAndQueryValuesAreEscaped) {
  // The first identifier is acceptable and only the second is bad, so the error must name the
  // board id.
  auto url = endpoint("http://h", "Op", "/api/workspaces/{}/boards/{}",
                      {wsSlug("team space"), boardID("b/1")});
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(), R"(Op: refusing board id "b/1" in the URL path: it holds "/")");

  auto listed = endpoint("http://h", "Op", "/api/notes", {},
                         Query().add("card_id", "a&b=c d/é").add("x", ""));
  ASSERT_TRUE(listed) << listed.error().message();
  // An empty value keeps its key, giving "x=", and parameters stay in the order they were added.
  EXPECT_EQ(*listed, "http://h/api/notes?card_id=a%26b%3Dc+d%2F%C3%A9&x=");
}

// The platform receives the identifier unchanged once it decodes the path.
TEST(Endpoint, EncodedIdentifiersReachThePlatformIntact) {
  auto sb = testing::Sandbox::Start({.seed_json = R"({
    "workspaces": [{"id": "ws", "slug": "équipe", "boards": [
      {"id": "board one", "columns": ["backlog"],
       "cards": [{"id": "card:7 \"quoted\"", "column_type": "backlog", "title": "t"}]}]}],
    "agents": [{"id": "a", "api_key": "kld_agent_a_0123456789"}]
  })"});
  ASSERT_TRUE(sb) << sb.error().message();
  Client client(sb->url(), "kld_agent_a_0123456789");
  auto card =
      client.GetCard(base::Context::background(), "équipe", "board one", "card:7 \"quoted\"");
  ASSERT_TRUE(card) << card.error().message();
  // Finding the card under its original id shows that the sandbox decoded the path back to the
  // seeded text.
  EXPECT_EQ(card->id, "card:7 \"quoted\"");
  EXPECT_EQ(card->board_id, "board one");
  // The client made no earlier call here, so entry 0 is the GetCard request. The colon travels as
  // it is; the quotes become %22.
  EXPECT_EQ(sb->requests()[0]["target"],
            "/api/workspaces/%C3%A9quipe/boards/board%20one/cards/card:7%20%22quoted%22");
}

}  // namespace
}  // namespace harbinet::keldra
