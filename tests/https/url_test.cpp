/*
 * Checks the address handling of https/url.h. parseUrl splits absolute https addresses into host,
 * port, authority and request target, and rejects unusable ones with a reason. Its error text
 * never repeats the query, and the redacted forms drop it. resolveReference joins a parsed base
 * with relative references. Each test walks a table of cases and prints the input beside every
 * failed check.
 */
#include "https/url.h"

#include <gtest/gtest.h>

namespace veltra::https {
namespace {

// The rows show the rules. The scheme matches without regard to case. A missing or empty port
// becomes "443" and is left out of the authority. An IPv6 host loses its brackets, but its
// authority keeps them. The fragment is dropped, while an empty query keeps its "?".
TEST(ParseUrl, SplitsAbsoluteAddresses) {
  struct Case {
    std::string text, host, port, authority, target;
  };
  const Case cases[] = {
      {"https://example.com", "example.com", "443", "example.com", "/"},
      {"HTTPS://example.com:8443/a/b?x=1&y=%2B#frag", "example.com", "8443", "example.com:8443", "/a/b?x=1&y=%2B"},
      {"https://127.0.0.1:9/p?", "127.0.0.1", "9", "127.0.0.1:9", "/p?"},
      {"https://[::1]:4433/v6", "::1", "4433", "[::1]:4433", "/v6"},
      {"https://example.com:/x", "example.com", "443", "example.com", "/x"},
      // Bytes that cannot stand on a request line are escaped; escapes stay.
      {"https://h/a b/\xC3\xA9?q=a b%20", "h", "443", "h", "/a%20b/%C3%A9?q=a%20b%20"},
  };
  for (const auto& c : cases) {
    auto url = parseUrl(c.text);
    ASSERT_TRUE(url.ok()) << c.text << ": " << url.error().message();
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->authority, c.authority) << c.text;
    EXPECT_EQ(url->target(), c.target) << c.text;
  }
}

// Every input carries a query with SECRET. The reason is matched as a substring, and the second
// check fails if the query text shows up anywhere in the message.
TEST(ParseUrl, RejectsUnusableAddressesWithoutShowingTheQuery) {
  struct Case {
    std::string text, reason;
  };
  const Case cases[] = {
      {"/relative?token=SECRET", "missing protocol scheme"},
      {"http://example.com/?token=SECRET", "unsupported protocol scheme \"http\""},
      {"https:example.com?token=SECRET", "missing host"},
      {"https://?token=SECRET", "missing host"},
      {"https://example.com:99999/?token=SECRET", "invalid port \":99999\""},
      {"https://example.com:x/?token=SECRET", "invalid port \":x\""},
      {"https://user:pw@example.com/?token=SECRET", "user information"},
      {"https://exa mple.com/?token=SECRET", "invalid character in host name"},
      {"https://example.com/\n?token=SECRET", "invalid control character"},
  };
  for (const auto& c : cases) {
    auto url = parseUrl(c.text);
    ASSERT_FALSE(url.ok()) << c.text;
    EXPECT_NE(url.error().message().find(c.reason), std::string::npos) << url.error().message();
    EXPECT_EQ(url.error().message().find("SECRET"), std::string::npos) << url.error().message();
  }
}

TEST(ParseUrl, RedactedFormDropsTheQuery) {
  auto url = parseUrl("https://ticket.example:8443/qiro_ng/getTicketByNative?appId=a&token=SECRET");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->redacted(), "https://ticket.example:8443/qiro_ng/getTicketByNative");
  // withoutQuery cuts at whichever of '?' or '#' comes first, so a '?' after the fragment is
  // removed with it.
  EXPECT_EQ(withoutQuery("https://h/p?token=SECRET#x"), "https://h/p");
  EXPECT_EQ(withoutQuery("https://h/p#x?token=SECRET"), "https://h/p");
}

// "next" replaces the last segment, "page". "../up/./there" climbs out of "sub" and drops the "."
// segment. Extra ".." segments stop at the root. A fragment-only reference keeps the base path and
// query.
TEST(ResolveReference, FollowsTheUsualReferenceForms) {
  auto base = parseUrl("https://origin.example:8443/dir/sub/page?q=1");
  ASSERT_TRUE(base.ok());
  struct Case {
    std::string reference, expected;
  };
  const Case cases[] = {
      {"https://other.example/x?y=2", "https://other.example/x?y=2"},
      {"//other.example:9/x", "https://other.example:9/x"},
      {"/abs/path?z", "https://origin.example:8443/abs/path?z"},
      {"next", "https://origin.example:8443/dir/sub/next"},
      {"../up/./there?k=v", "https://origin.example:8443/dir/up/there?k=v"},
      {"../../../../top", "https://origin.example:8443/top"},
      {"./", "https://origin.example:8443/dir/sub/"},
      {"..", "https://origin.example:8443/dir/"},
      {"?only=query", "https://origin.example:8443/dir/sub/page?only=query"},
      {"#fragment", "https://origin.example:8443/dir/sub/page?q=1"},
  };
  for (const auto& c : cases) {
    auto url = resolveReference(*base, c.reference);
    ASSERT_TRUE(url.ok()) << c.reference << ": " << url.error().message();
    // The address is rebuilt from authority and target because the result keeps no fragment, and
    // its scheme is only ever https.
    EXPECT_EQ("https://" + url->authority + url->target(), c.expected) << c.reference;
  }
  EXPECT_FALSE(resolveReference(*base, "http://plain.example/").ok());
}

}  // namespace
}  // namespace veltra::https
