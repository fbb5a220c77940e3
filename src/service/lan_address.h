#pragma once
// The LAN address of this machine: the IPv4 source address the system would choose toward a public address, found
// by connecting a UDP socket (which sends nothing) and reading its local end.

#include <optional>
#include <string>
#include <string_view>

namespace garvik::service {

// Any public IPv4 address reached through the default route serves; nothing is ever sent to it.
inline constexpr std::string_view default_route_probe = "8.8.8.8";

// The dotted IPv4 address, or none when there is no route (or any step fails). Loopback results are returned as
// they are; callers decide what to show instead.
std::optional<std::string> lan_ipv4_address(std::string_view probe = default_route_probe);

}  // namespace garvik::service
