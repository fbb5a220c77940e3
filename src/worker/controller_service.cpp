/*
 * Runs the controller service script as a child of this process and waits for it, turning each way
 * it can end into an error. The options are checked before anything is printed or started, so a
 * refused call announces nothing. The pairing code is either the given one, trimmed, or a random
 * one, which is printed because the workers' users have to type it.
 */
#include "worker/controller_service.h"

#include <sys/wait.h>

#include <filesystem>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "platform/process/child_process.h"
#include "platform/text/utf8.h"
#include "service/service_url.h"

namespace garvik::worker {

std::string random_pairing_code() {
  // Letters and digits that are hard to confuse when read off a screen and typed on another machine.
  constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device device;
  // Both bounds are inclusive, hence the -1. The alphabet has 32 characters, so 16 picks give 80
  // bits.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string code;
  for (int i = 0; i < 16; ++i) {
    // Dashes go in before characters 4, 8 and 12, counted from 0, which makes 19 characters in
    // all.
    if (i > 0 && i % 4 == 0) code.push_back('-');
    code.push_back(alphabet[pick(device)]);
  }
  return code;
}

std::expected<void, Error> run_controller_service(const Controller& options, Output& output) {
  if (options.port < 1024) return std::unexpected(Error("controller port must be between 1024 and 65535"));
  const bool generated = !options.pairing_code.has_value();
  // A given code of only spaces trims to empty and is refused below, not replaced by a random one.
  const std::string code = generated ? random_pairing_code() : std::string(platform::text::trim_ascii_space(*options.pairing_code));
  if (code.empty()) return std::unexpected(Error("pairing code must not be empty"));
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(options.service_script, ignored)) {
    return std::unexpected(Error(fmt::format("controller service script does not exist: {}", options.service_script)));
  }

  if (generated) output.out(fmt::format("Pairing code for this controller's workers: {}", code));
  output.out(fmt::format("Garvik controller starting on 0.0.0.0:{}; workers upload artifacts back to this host",
                         options.port));
  platform::process::Command command;
  command.program = options.node;
  command.args = {options.service_script};
  command.env = {{"PORT", std::to_string(options.port)}, {std::string(service::pairing_code_variable), code}};
  auto child = platform::process::ChildProcess::spawn(command);
  if (!child) {
    return std::unexpected(std::move(child.error()).context(fmt::format("failed to start controller with {}", options.node)));
  }
  auto status = child->wait();
  if (!status) {
    return std::unexpected(std::move(status.error()).context(fmt::format("failed to start controller with {}", options.node)));
  }
  // An exit status of 0 is an error too: the service is meant to run until it is stopped.
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
    return std::unexpected(Error(fmt::format(
        "controller service exited cleanly without serving port {}; check that --service-script really starts the "
        "local service",
        options.port)));
  }
  return std::unexpected(Error(fmt::format("controller service exited with {}", describe_wait_status(*status))));
}

}  // namespace garvik::worker
