/*
 * Judges a request by the text of its peer address and headers, one independent check per
 * function. What a missing header means differs by check: no Host or Content-Type is a refusal,
 * while no Origin or Sec-Fetch-Site raises no objection. AccessPolicy supplies the key and the
 * lower-case names to compare with, and nothing here changes it after it is made.
 */
#include "web_launcher/access.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <random>

#include <fmt/format.h>

#include "platform/text/ascii.h"

namespace garvik::web_launcher {

namespace {

using platform::text::ascii_lower;

// Strips spaces and tabs only, and returns a view into the caller's text.
std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// inet_pton needs a terminated string, which a view does not promise, hence the copy. It takes
// only the full four-part form, so "127.1" is not an address here.
bool is_ipv4(std::string_view text) {
  in_addr address{};
  return ::inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

bool is_ipv6(std::string_view text) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

// ":" and up to five digits, or nothing.
bool is_port_suffix(std::string_view text) {
  if (text.empty()) return true;
  // Six characters are the colon and five digits.
  if (text.front() != ':' || text.size() > 6) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

AccessPolicy AccessPolicy::for_this_machine() {
  AccessPolicy policy;
  std::random_device random;
  // Each draw is padded to eight hex digits, so the key has a fixed length of 32.
  for (int i = 0; i < 4; ++i) policy.key += fmt::format("{:08x}", random());
  policy.host_names.push_back("localhost");
  // The last byte is kept out of gethostname's reach, so the name stays terminated even if it is
  // cut short. If the call fails, "localhost" remains the only name.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') policy.host_names.push_back(ascii_lower(name));
  return policy;
}

bool is_loopback_peer(std::string_view peer) {
  // The last colon starts the port: "[::1]:5000" leaves "[::1]", whose brackets are then removed.
  const std::size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string address(peer.substr(0, colon));
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // A dual-stack socket reports IPv4 clients as ::ffff:a.b.c.d, with the IPv4 address in bytes 12
  // to 15.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool host_allowed(const AccessPolicy& policy, std::optional<std::string_view> header) {
  if (!header) return false;
  std::string_view host = trim_spaces(*header);
  // In "[::1]:8080" the bracket closes at index 4, leaving ":8080" as the port and "::1" as the
  // address.
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    return close != std::string_view::npos && is_port_suffix(host.substr(close + 1)) &&
           is_ipv6(host.substr(1, close - 1));
  }
  // An IPv6 address without brackets fails: "::1" would split into host ":" and port ":1".
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!is_port_suffix(host.substr(colon))) return false;
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  if (is_ipv4(host)) return true;
  const std::string name = ascii_lower(host);
  return std::find(policy.host_names.begin(), policy.host_names.end(), name) != policy.host_names.end();
}

bool origin_allowed(std::optional<std::string_view> origin, std::string_view host) {
  if (!origin) return true;
  return ascii_lower(trim_spaces(*origin)) == ascii_lower(fmt::format("http://{}", trim_spaces(host)));
}

bool is_cross_site_fetch(std::optional<std::string_view> sec_fetch_site) {
  return sec_fetch_site && ascii_lower(trim_spaces(*sec_fetch_site)) == "cross-site";
}

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  // Without a ';' find returns npos and substr keeps the whole text.
  std::string_view media = content_type->substr(0, content_type->find(';'));
  return ascii_lower(trim_spaces(media)) == "application/json";
}

bool key_matches(const AccessPolicy& policy, std::string_view candidate) {
  // An empty key matches nothing, not even an empty candidate.
  if (policy.key.empty() || candidate.size() != policy.key.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < candidate.size(); ++i) difference |= (unsigned char)(candidate[i] ^ policy.key[i]);
  return difference == 0;
}

// Header names compare without case, cookie names exactly; the first match wins.
std::optional<std::string> cookie_value(const platform::http::ServerRequest& request, std::string_view name) {
  for (const auto& header : request.headers) {
    if (ascii_lower(header.name) != "cookie") continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find(';'), rest.size());
      const std::string_view pair = trim_spaces(rest.substr(0, end));
      // Both min calls handle the last pair, which has no ';' after it.
      rest.remove_prefix(std::min(end + 1, rest.size()));
      // Splitting at the first '=' lets the value itself contain more of them.
      const std::size_t equals = pair.find('=');
      if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
        return std::string(pair.substr(equals + 1));
      }
    }
  }
  return std::nullopt;
}

}  // namespace garvik::web_launcher
