#pragma once
// The refusal of a write whose folder is not there. It names the folder the write would have gone to: a relative
// one as the server resolves it (against its working folder, which the user of a page cannot see), and a bare file
// name, which gives no folder at all, by saying so and naming the file, so that the text never ends at the colon.

#include <filesystem>
#include <string>
#include <string_view>

namespace garvik::commands {

// "{what} does not exist: {folder, made absolute}", or for an empty folder
// "{what} does not exist: no folder in \"{path}\"; give the full path on the server".
std::string missing_folder_text(std::string_view what, const std::filesystem::path& folder, std::string_view path);

}  // namespace garvik::commands
