/*
 * Reduces a controller's base URL to its host and decides from that host whether a write call
 * needs a pairing code. pairing_for_write_call runs the chain: url_host cuts away scheme,
 * credentials and port, parse_host puts the remainder into one canonical spelling, and
 * pairing_code_for_controller asks is_loopback_host about the result. That order matters because
 * is_loopback_host takes IPv4 in full dotted form alone, so short or hexadecimal spellings must be
 * rewritten before it sees them. Failures travel as the error side of std::expected, and no state
 * is kept between calls.
 */
#include "service/service_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace garvik::service {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares against lower-case spellings, so url_host lowers the scheme before asking.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// One IPv4 part as a browser reads it: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    // "010" reads as 8, and "08" fails because the digit 8 is not below the radix. A lone "0"
    // stays decimal through the size check.
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    // 99 is above each radix, so a character that is no digit at all fails the same test as a
    // digit too large for the radix.
    int digit = is_ascii_digit(c) ? c - '0' : (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') ? ascii_lower(c) - 'a' + 10 : 99;
    if (digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Before this step the value was at most 0xFFFFFFFF, so one multiplication by 16 or less fits
    // in 64 bits. The result returned here is still refused by parse_ipv4, whose largest limit is
    // 2^32.
    if (value > 0xFFFFFFFFull) return value;  // too large either way; stop before overflowing
  }
  return value;
}

// A host whose last label is a number is an IPv4 address and must parse as one.
bool ends_in_number(std::string_view host) {
  std::string_view label = host;
  if (label.ends_with('.')) label.remove_suffix(1);
  if (auto dot = label.rfind('.'); dot != std::string_view::npos) label = label.substr(dot + 1);
  if (label.empty()) return false;
  if (std::all_of(label.begin(), label.end(), is_ascii_digit)) return true;
  return ipv4_number(label).has_value() && (label.starts_with("0x") || label.starts_with("0X"));
}

std::expected<std::string, Error> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is allowed, so "1.2.3.4." still counts four parts. A lone empty part is kept,
  // which leaves numbers.back() below something to read whenever the loop succeeds.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(Error("invalid IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = ipv4_number(part);
    if (!number) return std::unexpected(Error("invalid IPv4 address"));
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(Error("invalid IPv4 address"));
  }
  // The last part fills the bytes the earlier ones leave. "127.1" has two parts, so the last may
  // use three bytes and the limit is 1 << 24; a single part gets 1 << 32, which needs the 64-bit
  // type.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(Error("invalid IPv4 address"));
  std::uint64_t address = numbers.back();
  // For "127.1" this adds 127 << 24 to 1, giving 2130706433, which prints as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

std::expected<std::string, Error> parse_host(std::string_view host, bool special) {
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::unexpected(Error("invalid IPv6 address"));
    std::string inner(host.substr(1, host.size() - 2));
    std::array<unsigned char, 16> bytes{};
    char text[INET6_ADDRSTRLEN] = {};
    // The trip through binary form gives equal addresses one spelling: "0:0::1" comes back as
    // "::1".
    if (::inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1 ||
        ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text) == nullptr) {
      return std::unexpected(Error("invalid IPv6 address"));
    }
    return fmt::format("[{}]", text);
  }
  // The length is spelled out because the list starts with a NUL, which would otherwise end it at
  // once. Keep it in step when adding a character.
  constexpr std::string_view forbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);
  if (host.find_first_of(forbidden) != std::string_view::npos) {
    return std::unexpected(Error("invalid domain character"));
  }
  if (!special) return std::string(host);  // an opaque host is kept as written
  if (host.empty()) return std::unexpected(Error("empty host"));
  if (!std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }) ||
      host.find('%') != std::string_view::npos) {
    return std::unexpected(Error("invalid international domain name"));
  }
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  if (ends_in_number(lower)) return parse_ipv4(lower);
  return lower;
}

}  // namespace

std::string normalize_service_url(std::string_view url) {
  // Blanks go first, since one after the last "/" would hide the slashes from the loop below.
  std::string_view text = platform::text::trim(url);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text.empty() ? std::string(default_service_url) : std::string(text);
}

std::string join_service_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}/{}", base, path);
}

std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = platform::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool is_loopback_host(std::string_view host) {
  host = platform::text::trim(host);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // The size is checked first because std::equal reads as many characters from the literal as the
  // host has.
  if (host.size() == 9 && std::equal(host.begin(), host.end(), "localhost",
                                     [](char a, char b) { return ascii_lower(a) == b; })) {
    return true;
  }
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string text(host);
  std::array<unsigned char, 16> bytes{};
  // inet_pton takes four decimal parts only, so "127.1" is not recognised here unless url_host has
  // already expanded it.
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return bytes[0] == 127;
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    return std::all_of(bytes.begin(), bytes.end() - 1, [](unsigned char b) { return b == 0; }) && bytes[15] == 1;
  }
  return false;
}

std::expected<std::string, Error> validate_pairing_code(std::string_view code) {
  code = platform::text::trim(code);
  const bool valid = code.size() >= 4 && code.size() <= 64 && std::all_of(code.begin(), code.end(), [](char c) {
                       return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_' || c == '-';
                     });
  if (!valid) return std::unexpected(Error("Pairing code must be 4-64 ASCII letters, numbers, hyphens, or underscores."));
  return std::string(code);
}

std::expected<std::optional<std::string>, Error> pairing_code_for_controller(
    std::string_view host, const std::optional<std::string>& code) {
  // The given code is judged before the host, so a malformed one is an error even for a loopback
  // controller. A blank one counts as absent.
  if (auto given = non_blank_trimmed(code)) {
    auto valid = validate_pairing_code(*given);
    if (!valid) return std::unexpected(std::move(valid.error()));
    return std::optional<std::string>(std::move(*valid));
  }
  if (is_loopback_host(host)) return std::optional<std::string>();
  return std::unexpected(Error("连接远程主控需要填写配对码"));
}

std::expected<std::string, Error> url_host(std::string_view url) {
  // Browsers drop C0 controls and blanks at both ends, and tabs and line breaks anywhere.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  // The views taken below point into this copy, so it must stay unchanged and alive until the host
  // has been returned as a string of its own.
  std::string text;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  std::size_t colon = 0;
  if (text.empty() || !is_ascii_alpha(text[0])) return std::unexpected(Error("relative URL without a base"));
  while (colon < text.size() && (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) ||
                                 text[colon] == '+' || text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon == text.size() || text[colon] != ':') return std::unexpected(Error("relative URL without a base"));
  std::string scheme = text.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ascii_lower);
  const bool special = is_special_scheme(scheme);
  std::string_view rest = std::string_view(text).substr(colon + 1);

  const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return std::string();  // a path-only URL has no host
  }
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  // The last "@" ends the credentials, so an earlier one inside the password does not cut the host
  // short.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port;
  // The search for the port starts at the closing bracket, so colons inside an IPv6 address are
  // not taken for it. In "[::1]:9" the bracket is at 4 and the port's colon at 5.
  std::size_t bracket_end = authority.starts_with('[') ? authority.find(']') : 0;
  if (bracket_end == std::string_view::npos) return std::unexpected(Error("invalid IPv6 address"));
  if (auto port_colon = authority.find(':', bracket_end); port_colon != std::string_view::npos) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), is_ascii_digit) ||
      (!port.empty() && (port.size() > 5 || std::stoul(std::string(port)) > 65535))) {
    return std::unexpected(Error("invalid port number"));
  }
  if (scheme == "file" && host.empty()) return std::string();
  return parse_host(host, special);
}

std::expected<std::optional<std::string>, Error> pairing_for_write_call(std::string_view normalized_base,
                                                                        const std::optional<std::string>& code) {
  // A URL without a host gives an empty text here, not an error. That is no loopback host, so
  // "localhost:8787" is refused unless a code is given.
  auto host = url_host(normalized_base);
  if (!host) return std::unexpected(Error(fmt::format("控制服务地址无效：{}", host.error().message())));
  return pairing_code_for_controller(*host, code);
}

}  // namespace garvik::service
