/*
 * Turns the kernel's routing decision into text: a datagram socket is bound, connected and asked
 * for its local end, and a failed step gives no address.
 */
#include "service/lan_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace garvik::service {

std::optional<std::string> lan_ipv4_address(std::string_view probe) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  // The port only completes the address, since no packet is sent.
  target.sin_port = htons(80);
  if (::inet_pton(AF_INET, std::string(probe).c_str(), &target.sin_addr) != 1) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> address;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  // The chain stops at the first failure and still falls through to the close below.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET &&
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
    address = text;
  }
  ::close(fd);
  return address;
}

}  // namespace garvik::service
