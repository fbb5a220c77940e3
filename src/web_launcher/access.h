#pragma once
// Who may use the web server. Clients on this machine (loopback) are served as they are. A client from elsewhere
// must carry the access key made at start (the banner's LAN address holds it; the index page turns it into a
// cookie) before it may use /api/. Every request must name this server in its Host header by an IP literal,
// "localhost" or the machine's own name, so a foreign web page cannot reach it through a re-pointed DNS name; and
// a command post must be JSON from a page of this same origin, so a foreign page cannot post commands either.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/server.h"

namespace garvik::web_launcher {

inline constexpr std::string_view access_cookie_name = "garvik_key";

struct AccessPolicy {
  std::string key;                      // per start, random, hex
  std::vector<std::string> host_names;  // lower case; accepted in Host besides IP literals

  // A fresh random key; "localhost" and this machine's name.
  static AccessPolicy for_this_machine();
};

// The peer text is "address:port" as the server reports it.
bool is_loopback_peer(std::string_view peer);
bool host_allowed(const AccessPolicy& policy, std::optional<std::string_view> host);
// An Origin header, when sent, must be this very server as the Host header names it.
bool origin_allowed(std::optional<std::string_view> origin, std::string_view host);
// A browser's "Sec-Fetch-Site: cross-site": the request comes from a page of another site.
bool is_cross_site_fetch(std::optional<std::string_view> sec_fetch_site);
// "application/json", parameters (charset) allowed.
bool is_json_content_type(std::optional<std::string_view> content_type);
// Compares in time independent of where the texts differ.
bool key_matches(const AccessPolicy& policy, std::string_view candidate);
// The value of the named cookie in any Cookie header.
std::optional<std::string> cookie_value(const platform::http::ServerRequest& request, std::string_view name);

}  // namespace garvik::web_launcher
