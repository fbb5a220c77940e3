/*
 * Turns the argument list into LauncherOptions in one pass, stopping at the first error. Options
 * that are not given keep the struct's defaults, and a repeated option overwrites its earlier
 * value.
 */
#include "web_launcher/options.h"

#include <fmt/format.h>

namespace garvik::web_launcher {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Only one sign is dropped: "+80" gives 80, while "++80" fails at the second plus.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint32_t(c - '0');
    // Checking after each digit keeps value at 65535 or less before the next multiplication, so it
    // cannot overflow however long the text is.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::expected<LauncherOptions, Error> parse_launcher_options(std::span<const std::string> args) {
  LauncherOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--port") {
      if (!has_value) return std::unexpected(Error("--port 需要一个端口号"));
      // Advancing i consumes the value, so the loop does not read it as an option.
      auto port = parse_port(args[++i]);
      if (!port) return std::unexpected(Error("--port 需要 1-65535 的数字"));
      options.port = *port;
    } else if (arg == "--bind") {
      if (!has_value) return std::unexpected(Error("--bind 需要一个地址"));
      options.bind = args[++i];
    } else if (arg == "--dist-dir") {
      if (!has_value) return std::unexpected(Error("--dist-dir 需要一个目录"));
      options.dist_dir = args[++i];
    } else if (arg == "-h" || arg == "--help") {
      return std::unexpected(Error(std::string(usage_text)));
    } else {
      return std::unexpected(Error(fmt::format("未知参数: {}\n{}", arg, usage_text)));
    }
  }
  return options;
}

}  // namespace garvik::web_launcher
