#include <gtest/gtest.h>

#include "nimbolux/desktop/files.hpp"

namespace nd = nimbolux::desktop;

// Links printed by a tool (login pages, documentation) open; nothing else leaves the window.
TEST(ExternalLink, OnlyHttpAndHttpsWithAHostOpen) {
  const std::pair<const char*, bool> cases[] = {
      {"https://claude.ai/login?code=abc#x", true},
      {"http://localhost:8080/callback", true},
      {"https://user@example.com/", true},
      {"https://[::1]:3000/", true},
      {"https://", false},
      {"http:///etc/passwd", false},
      {"https://@/", false},
      {"https://:80/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"nimbolux-app://localhost/index.html", false},
      {"ftp://example.com/", false},
      {"mailto:a@example.com", false},
      {"HTTPS://example.com/", false},  // the page's URLs arrive with the scheme in lower case
      {"https://example.com/a b", false},
      {"https://example.com/\n", false},
      {"https://example.com/\x7f", false},
      {"", false},
  };
  for (const auto& [uri, ok] : cases) EXPECT_EQ(nd::external_link_allowed(uri), ok) << uri;
  // open_url keeps its own rule: a tool's link is not a product page.
  EXPECT_FALSE(nd::url_allowed(nd::UrlPolicy{}, "https://claude.ai/login"));
}
