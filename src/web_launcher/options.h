#pragma once
// The command line of the web launcher: --port, --bind, --dist-dir and -h/--help, read left to right. Help and
// every mistake come back as an error whose text the process entry prints.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace garvik::web_launcher {

struct LauncherOptions {
  std::uint16_t port = 8790;
  std::string bind = "0.0.0.0";
  std::optional<std::string> dist_dir;  // serve the front end from this folder instead of the built-in copy
};

inline constexpr std::string_view usage_text =
    "用法: garvik [--port <端口>] [--bind <地址>] [--dist-dir <目录>]\n"
    "       garvik tui   # 启动传统终端界面\n"
    "\n"
    "默认以 Web GUI 方式启动并打印浏览器访问地址。";

// Decimal 1..65535 with an optional leading "+"; leading zeros allowed.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The arguments after the program name.
std::expected<LauncherOptions, Error> parse_launcher_options(std::span<const std::string> args);

}  // namespace garvik::web_launcher
