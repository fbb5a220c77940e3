#include "commands/dataset_commands.h"

namespace garvik::commands {

std::span<const Command> dataset_commands() {
  static constexpr Command table[] = {
      command<RequestArgs>("browse_dataset_manifest"),
      command<RequestArgs>("export_dataset_selection"),
  };
  return table;
}

}  // namespace garvik::commands
