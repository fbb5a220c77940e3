#include "commands/diagnostics_commands.h"

namespace garvik::commands {

std::span<const Command> diagnostics_commands() {
  static constexpr Command table[] = {
      command<RequestArgs>("export_diagnostics_bundle"),
  };
  return table;
}

}  // namespace garvik::commands
