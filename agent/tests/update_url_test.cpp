/*
 * Checks that checked_update_url returns an address only when it is https on one of the two
 * release hosts, and returns it in the normalised form a browser would open. The scheme and host
 * are lowercased, the default port 443 is dropped, an empty path becomes "/", and "." segments are
 * removed. Anything the normalising could turn into a different target is refused: user info,
 * other ports or schemes, ".." segments (literal or percent-encoded), backslashes, spaces, and
 * hosts that only start with an allowed name.
 */
#include <gtest/gtest.h>

#include "kelvra/agent/main/update_url.hpp"

namespace kelvra_agent::main {
namespace {

// The first host accepts any path. On the second host, the cases show that only paths under one
// fixed releases folder pass: a sibling folder, another owner, or a name that merely begins with
// "releases" is refused.
const ReleaseHosts kHosts{"download.example.org", "code.example.org"};

TEST(UpdateUrl, OpensOnlyAddressesOnTheReleaseSites) {
  struct Case {
    const char* url;
    const char* opened;  // nullptr: refused
  } cases[] = {
      {"https://download.example.org/any/path/kelvra.dmg", "https://download.example.org/any/path/kelvra.dmg"},
      {"https://code.example.org/olvenmark/kelvra/releases/tag/v0.3.0",
       "https://code.example.org/olvenmark/kelvra/releases/tag/v0.3.0"},
      // What a browser would open is what is checked and opened.
      {"HTTPS://Download.Example.ORG:443/a?x=1#f", "https://download.example.org/a?x=1#f"},
      {"https://download.example.org", "https://download.example.org/"},
      {"https://code.example.org/olvenmark/kelvra/releases/./v1", "https://code.example.org/olvenmark/kelvra/releases/v1"},
      {"http://download.example.org/a", nullptr},
      {"ftp://download.example.org/a", nullptr},
      {"https://user@download.example.org/a", nullptr},
      {"https://user:pw@download.example.org/a", nullptr},
      {"https://download.example.org:8443/a", nullptr},
      {"https://download.example.org/a/../b", nullptr},
      {"https://other.example.org/a", nullptr},
      {"https://download.example.org.evil.test/a", nullptr},
      {"https://code.example.org/someone/else/releases/x", nullptr},
      {"https://code.example.org/olvenmark/kelvra/releasesX/x", nullptr},
      // A trailing ".." climbs out of the allowed folder once normalised.
      {"https://code.example.org/olvenmark/kelvra/releases/..", nullptr},
      // Percent-encoded dot segments and backslashes: a browser resolves them, so they are refused.
      {"https://code.example.org/olvenmark/kelvra/releases/%2e%2e/%2E%2E/evil", nullptr},
      {"https://code.example.org/olvenmark/kelvra/releases/.%2e/x", nullptr},
      {"https://code.example.org/olvenmark/kelvra/releases\\..\\..\\evil", nullptr},
      {"https://code.example.org\\@evil.test/olvenmark/kelvra/releases/x", nullptr},
      {"https://download.example.org/a b", nullptr},
      {"https:download.example.org/a", nullptr},
      {"not a url", nullptr},
      {"", nullptr},
  };
  // A refusal prints whatever came back. An acceptance is compared against "(refused)" when
  // nothing came back, so a wrong refusal shows up as readable text.
  for (const auto& c : cases) {
    auto opened = checked_update_url(c.url, kHosts);
    if (c.opened == nullptr) {
      EXPECT_FALSE(opened) << c.url << " -> " << opened.value_or("");
    } else {
      EXPECT_EQ(opened.value_or("(refused)"), c.opened) << c.url;
    }
  }
}

// A download host left empty must not match any host, so even a well-formed https address is
// refused.
TEST(UpdateUrl, AnUnsetDownloadHostMatchesNothing) {
  EXPECT_FALSE(checked_update_url("https://x.test/a", ReleaseHosts{"", "code.example.org"}));
}

}  // namespace
}  // namespace kelvra_agent::main
