// The authority of an absolute URL ("scheme://userinfo@host:port/path"), read
// once for every user: the check of the configured server address and the
// HTTP client's comparison of origins across redirects. The parts come back
// as written; what a user accepts of them (case, user information, which
// ports) is that user's own rule.
#pragma once

#include <optional>
#include <string_view>

namespace vi {

struct UrlAuthority {
  std::string_view scheme;                   // before the first "://"
  std::optional<std::string_view> userinfo;  // before the authority's last "@"
  std::string_view host;                     // an IPv6 literal keeps its brackets; may be empty
  std::optional<std::string_view> port;      // after the ":" that ends the host; empty in "host:"
  bool operator==(const UrlAuthority&) const = default;
};

// The authority runs from the first "://" to the first "/", "?" or "#" after
// it, or to the end. The last "@" ends the user information, as HTTP clients
// read it, so "http://127.0.0.1@evil" names the host evil. Nothing when there
// is no "://", or when an IPv6 literal has no "]" or is followed by anything
// but ":" and the port.
std::optional<UrlAuthority> read_url_authority(std::string_view url);

}  // namespace vi
