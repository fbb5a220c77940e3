#pragma once
// The refusal of a write whose folder is not there. It names the folder as the request gave it; a bare file name
// gives no folder at all, and the text then says so and names the file, so that it never ends at the colon.

#include <filesystem>
#include <string>
#include <string_view>

namespace garvik::commands {

// "{what} does not exist: {folder}", or for an empty folder
// "{what} does not exist: no folder in \"{path}\"; give the full path on the server".
std::string missing_folder_text(std::string_view what, const std::filesystem::path& folder, std::string_view path);

}  // namespace garvik::commands
