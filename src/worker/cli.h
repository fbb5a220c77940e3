#pragma once
// The command line of garvik-worker: its definition and the records it parses into.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "platform/cli/command.h"
#include "platform/cli/parser.h"

namespace garvik::worker {

// The code a `controller` falls back to only when asked for by name (see service/local_controller.h).
inline constexpr std::string_view default_pairing_code = "BRISKO-TEN-LOAM";

struct Controller {
  std::uint16_t port = 8787;
  // Absent when not given: the controller then makes up a code of its own.
  std::optional<std::string> pairing_code;
  std::string node = "node";
  std::string service_script;
};

struct Register {
  std::string server;
  std::string pairing_code;
  std::string name = "Garvik Worker";
  std::uint32_t workers = 8;
};

struct Run {
  std::string server;
  std::string pairing_code;
  std::string name = "Garvik Worker";
  std::uint32_t workers = 8;
  std::uint64_t interval_ms = 1000;
  std::uint32_t max_tasks = 0;
  bool real = false;
  std::optional<std::uint16_t> proxy_port;
  std::string temp_dir;
};

using Cli = std::variant<Controller, Register, Run>;

// Help, version and usage errors come back as the Exit the program ends with.
std::expected<Cli, platform::cli::Exit> parse_worker_cli(std::span<const std::string> argv);

}  // namespace garvik::worker
