#include "commands/area_commands.h"

namespace garvik::commands {

std::span<const Command> area_commands() {
  static constexpr Command table[] = {
      command<RequestArgs>("export_area_selection"),
      command<RequestArgs>("export_area_retry_candidates"),
      command<ServerUrlArgs>("list_area_metadata_jobs"),
      command<AreaJobArgs>("get_area_metadata_job"),
      command<AreaStartArgs>("start_area_metadata_job"),
      command<AreaUpdateArgs>("update_area_metadata_job"),
      command<AreaMoveArgs>("move_area_metadata_job"),
      command<AreaJobArgs>("cancel_area_metadata_job"),
      command<AreaJobArgs>("resume_area_metadata_job"),
      command<AreaJobArgs>("load_area_metadata_result"),
      command<AreaSaveArgs>("save_area_metadata_result"),
  };
  return table;
}

}  // namespace garvik::commands
