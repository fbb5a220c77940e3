/*
 * Builds the refusal text for a write into an absent folder, passing the user's path through
 * to_valid_utf8 before it enters the message.
 */
#include "commands/missing_folder.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace garvik::commands {

std::string missing_folder_text(std::string_view what, const std::filesystem::path& folder, std::string_view path) {
  using platform::text::to_valid_utf8;
  if (folder.empty()) {
    return fmt::format("{} does not exist: no folder in \"{}\"; give the full path on the server", what,
                       to_valid_utf8(path));
  }
  // This overload of absolute() reports failure through `failed` instead of throwing.
  std::error_code failed;
  const std::filesystem::path shown = folder.is_absolute() ? folder : std::filesystem::absolute(folder, failed);
  return fmt::format("{} does not exist: {}", what, to_valid_utf8((failed ? folder : shown).native()));
}

}  // namespace garvik::commands
