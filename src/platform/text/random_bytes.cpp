#include "platform/text/random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <random>

namespace garvik::platform::text {

void fill_random(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // No kernel source (a very old kernel or a seccomp filter): fall back to the library's device.
      std::random_device device;
      for (; filled < bytes.size(); ++filled) bytes[filled] = static_cast<std::uint8_t>(device());
    }
  }
}

}  // namespace garvik::platform::text
