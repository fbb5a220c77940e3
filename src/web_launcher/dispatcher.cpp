/*
 * Connects command names to the registry: one function lists the names, the other looks one up and
 * runs its handler, passing the handler's answer or error back unchanged.
 */
#include "web_launcher/dispatcher.h"

#include <fmt/format.h>

#include "commands/registry.h"

namespace garvik::web_launcher {

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& table : commands::command_tables()) {
    for (const auto& command : table) names.push_back(command.name);
  }
  return names;
}

std::expected<platform::json::Value, Error> dispatch_invoke(std::string_view name, const platform::json::Value& args,
                                                            commands::Services& services,
                                                            const commands::Caller& caller) {
  const commands::Command* command = commands::find_command(name);
  // The name is quoted exactly as sent, so stray blanks or wrong case show in the message.
  if (command == nullptr) return std::unexpected(Error(fmt::format("Command not available in web mode: {}", name)));
  return command->run(name, args, services, caller);
}

}  // namespace garvik::web_launcher
