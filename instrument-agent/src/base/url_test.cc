#include "base/url.h"

#include <gtest/gtest.h>

#include <ostream>

namespace vi {

std::ostream& operator<<(std::ostream& os, const UrlAuthority& a) {
  os << "{" << a.scheme << ", " << (a.userinfo ? "\"" + std::string(*a.userinfo) + "\"" : "-") << ", " << a.host
     << ", " << (a.port ? "\"" + std::string(*a.port) + "\"" : "-") << "}";
  return os;
}

namespace {

constexpr std::nullopt_t none = std::nullopt;

TEST(UrlAuthority, PartsAsWritten) {
  struct Case {
    std::string_view url;
    std::optional<UrlAuthority> want;
  } cases[] = {
      {"http://localhost", UrlAuthority{"http", none, "localhost", none}},
      {"http://localhost/", UrlAuthority{"http", none, "localhost", none}},
      {"http://127.0.0.1:3000/api?x=1#y", UrlAuthority{"http", none, "127.0.0.1", "3000"}},
      // Nothing is lower-cased: whether case matters is the caller's rule.
      {"HTTP://LOCALHOST:8080", UrlAuthority{"HTTP", none, "LOCALHOST", "8080"}},
      {"https://Example.ORG/a?b", UrlAuthority{"https", none, "Example.ORG", none}},
      {"http://localhost.", UrlAuthority{"http", none, "localhost.", none}},
      {"http://localhost.:80", UrlAuthority{"http", none, "localhost.", "80"}},
      // The authority ends at the path, the query or the fragment.
      {"http://localhost?x=a@b:1", UrlAuthority{"http", none, "localhost", none}},
      {"http://localhost#a@b:1", UrlAuthority{"http", none, "localhost", none}},
      {"http://host/a@b:1", UrlAuthority{"http", none, "host", none}},
      // User information runs to the last "@", as HTTP clients read it.
      {"http://user:pw@host:81/x", UrlAuthority{"http", "user:pw", "host", "81"}},
      {"http://127.0.0.1@evil/", UrlAuthority{"http", "127.0.0.1", "evil", none}},
      {"http://localhost:80@evil", UrlAuthority{"http", "localhost:80", "evil", none}},
      {"http://a@b@127.0.0.1", UrlAuthority{"http", "a@b", "127.0.0.1", none}},
      {"http://@localhost", UrlAuthority{"http", "", "localhost", none}},
      // The port follows the last ":"; an empty one is still there.
      {"http://localhost:", UrlAuthority{"http", none, "localhost", ""}},
      {"http://localhost:80:90", UrlAuthority{"http", none, "localhost:80", "90"}},
      {"http://localhost:http", UrlAuthority{"http", none, "localhost", "http"}},
      {"http://localhost:65536", UrlAuthority{"http", none, "localhost", "65536"}},
      // IPv6 literals keep their brackets, and their colons are not a port.
      {"http://[::1]", UrlAuthority{"http", none, "[::1]", none}},
      {"http://[::1]:8080/x", UrlAuthority{"http", none, "[::1]", "8080"}},
      {"http://u@[::1]:", UrlAuthority{"http", "u", "[::1]", ""}},
      {"http://[::1", none},
      {"http://[::1]x", none},
      {"http://[::1]8080", none},
      // No host, and no URL at all.
      {"http://", UrlAuthority{"http", none, "", none}},
      {"http:///path", UrlAuthority{"http", none, "", none}},
      {"http://:80", UrlAuthority{"http", none, "", "80"}},
      {"ftp://host/", UrlAuthority{"ftp", none, "host", none}},
      {"localhost:8080", none},
      {"http:/localhost", none},
      {"", none},
  };
  for (const auto& c : cases) EXPECT_EQ(read_url_authority(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace vi
