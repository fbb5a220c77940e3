#pragma once
// The browser's access to the server's files in web mode: reading and saving text files, listing a folder,
// creating a project workspace and proposing where workspaces go. Each command acts on the path it is given, with
// the server's rights; a relative path is taken from the server's working folder. They run on the request thread
// and share nothing. Path and name arguments are trimmed of Unicode white space, and a path holding NUL is refused.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.h"
#include "platform/error/error.h"
#include "platform/json/value.h"
#include "platform/process/environment.h"
#include "protocol/node_runtime_records.h"

namespace garvik::commands {

// The largest file read_text_file opens: far more than any text the front end edits, and a bound on what one
// request can make the server hold in memory.
inline constexpr std::uint64_t max_text_file_bytes = 16u << 20;

// The file's text. Regular files only, so a FIFO or device never stalls the request.
std::expected<std::string, Error> read_text_file(const PathArgs& args);

// Replaces the file's content with `contents`, byte for byte, and answers null. The new content is written beside
// the file and renamed over it, so a failed save leaves the old file whole; a symbolic link keeps pointing at the
// saved file, and the file keeps its permission bits. Missing folders are not created.
struct WriteTextArgs {
  std::string path;
  std::string contents;
};
std::expected<platform::json::Value, Error> write_text_file(const WriteTextArgs& args);

// The folder name a workspace gets for `name`: trimmed, the nine characters that are unsafe in file names on some
// system replaced by '-', trailing dots removed, "workspace" when nothing is left.
std::string workspace_folder_name(std::string_view name);

// Creates (or completes) the workspace folder under `root` and (re)writes its workspace.json; answers its path.
// Folders that exist are kept, and nothing else in them is touched.
struct WorkspaceArgs {
  std::string root;
  std::string name;
};
std::expected<std::string, Error> ensure_workspace(const WorkspaceArgs& args);

// The user's documents folder, else the home folder, joined with "Garvik". Nothing is created.
std::expected<std::string, Error> default_workspace_root(const NoArgs& args, Services& services);

// The folder's entries, in the order the system returns them (the front end sorts).
// Symbolic links are described, not followed.
std::expected<std::vector<protocol::DirectoryEntry>, Error> list_project_directory(const PathArgs& args);

std::span<const Command> file_commands();

}  // namespace garvik::commands

namespace garvik::platform::json {

template <>
struct Record<commands::WriteTextArgs> {
  using T = commands::WriteTextArgs;
  static constexpr std::string_view name = "WriteTextArgs";
  static constexpr auto fields = std::tuple{commands::field<commands::arg::Text>("path", &T::path),
                                            commands::field<commands::arg::Text>("contents", &T::contents)};
};

template <>
struct Record<commands::WorkspaceArgs> {
  using T = commands::WorkspaceArgs;
  static constexpr std::string_view name = "WorkspaceArgs";
  static constexpr auto fields = std::tuple{commands::field<commands::arg::Text>("root", &T::root),
                                            commands::field<commands::arg::Text>("name", &T::name)};
};

}  // namespace garvik::platform::json
