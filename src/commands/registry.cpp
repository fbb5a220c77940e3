/*
 * Gathers the subsystems' command tables into one list and finds a command in it by name. A lookup
 * walks the tables in list order and stops at the first equal name.
 */
#include "commands/registry.h"

#include "commands/app_commands.h"
#include "commands/area_commands.h"
#include "commands/dataset_commands.h"
#include "commands/diagnostics_commands.h"
#include "commands/distributed_commands.h"
#include "commands/file_commands.h"
#include "commands/job_commands.h"
#include "commands/metadata_commands.h"
#include "commands/node_runtime_commands.h"
#include "commands/output_commands.h"
#include "commands/storage_commands.h"

namespace garvik::commands {

std::span<const std::span<const Command>> command_tables() {
  // Static because the returned span only views this array; it is filled once, on the first call.
  static const std::span<const Command> tables[] = {
      app_commands(),      metadata_commands(),     job_commands(),         output_commands(),
      file_commands(),     storage_commands(),      dataset_commands(),     area_commands(),
      diagnostics_commands(), node_runtime_commands(), distributed_commands(),
  };
  return tables;
}

const Command* find_command(std::string_view name) {
  for (const auto& table : command_tables()) {
    for (const auto& command : table) {
      // Case counts. The address is that of the entry in the subsystem's own table, not of a copy.
      if (command.name == name) return &command;
    }
  }
  return nullptr;
}

}  // namespace garvik::commands
