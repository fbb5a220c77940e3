#include "commands/file_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/missing_folder.h"
#include "protocol/node_runtime_records.h"
#include "platform/fs/file.h"
#include "platform/fs/xdg.h"
#include "platform/json/writer.h"
#include "platform/text/utf8.h"

namespace garvik::commands {

namespace json = platform::json;
namespace fs = platform::fs;
using Result = std::expected<json::Value, Error>;
using TextResult = std::expected<std::string, Error>;

namespace {

// A path holding NUL cannot name a file: the system would silently read it only up to the NUL.
constexpr std::string_view nul_path_text = "Path contains a NUL character";

Error os_error() { return Error(fs::os_error_text(errno)); }

std::string path_text(const std::filesystem::path& path) { return platform::text::to_valid_utf8(path.native()); }

// The trimmed path argument, or the error for a blank one or one holding NUL.
std::expected<std::string_view, Error> path_arg(std::string_view path) {
  std::string_view trimmed = platform::text::trim(path);
  if (trimmed.empty()) return std::unexpected(Error("Path is empty."));
  if (trimmed.find('\0') != std::string_view::npos) return std::unexpected(Error(std::string(nul_path_text)));
  return trimmed;
}

bool is_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path without its last component, reading components as the system does: repeated and trailing separators
// and "." components (other than a leading one) do not count. None when no component is left to remove ("/"); the
// empty text for a single relative component ("notes.txt").
std::optional<std::string_view> parent_of(std::string_view path) {
  std::vector<std::pair<std::size_t, std::size_t>> parts;  // [begin, end) of each component that counts
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t end = std::min(path.find('/', i), path.size());
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && (part != "." || i == 0)) parts.emplace_back(i, end);
    i = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  if (parts.size() == 1) return path.starts_with('/') ? path.substr(0, 1) : std::string_view();
  return path.substr(0, parts[parts.size() - 2].second);
}

// The file a write to `path` lands in: symbolic links are followed, also to a target that does not exist yet, so
// saving through a link updates the file it points to and the link stays.
std::expected<std::filesystem::path, Error> resolve_links(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return std::unexpected(os_error());
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::array<char, 4096> target{};
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(os_error());
    if (static_cast<std::size_t>(n) == target.size()) return std::unexpected(Error(fs::os_error_text(ENAMETOOLONG)));
    std::filesystem::path next(std::string(target.data(), static_cast<std::size_t>(n)));
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return std::unexpected(Error(fs::os_error_text(ELOOP)));
}

// Replaces a regular file (or creates it) through a synced temporary file and a rename. Anything else at that name
// is left alone: renaming over a FIFO or device would replace it, and writing into one could block the request.
std::expected<void, Error> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.native().ends_with('/')) return std::unexpected(Error(fs::os_error_text(EISDIR)));
  auto target = resolve_links(path);
  if (!target) return std::unexpected(target.error());
  struct stat st {};
  const bool exists = ::stat(target->c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return std::unexpected(Error(fs::os_error_text(EISDIR)));
  if (exists && !S_ISREG(st.st_mode)) return std::unexpected(Error("Not a regular file"));
  // A file the server may write in a folder where it may not create files can only be saved in place.
  const std::filesystem::path folder = target->parent_path().empty() ? "." : target->parent_path();
  if (exists && ::access(folder.c_str(), W_OK | X_OK) != 0 && ::access(target->c_str(), W_OK) == 0) {
    return fs::write_file(*target, bytes);
  }
  return fs::write_file_atomic(*target, bytes, {.keep_permissions = true, .mode = std::nullopt});
}

protocol::DirectoryEntry describe_entry(const std::filesystem::path& folder, const char* name, bool is_dir) {
  protocol::DirectoryEntry entry;
  const std::filesystem::path path = folder / name;
  entry.name = platform::text::to_valid_utf8(name);
  entry.path = path_text(path);
  entry.kind = is_dir ? "directory" : "file";
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    entry.size = static_cast<std::uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0) {
      entry.modified_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                          static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    }
  }
  return entry;
}

}  // namespace

TextResult read_text_file(const PathArgs& args) {
  auto trimmed = path_arg(args.path);
  if (!trimmed) return std::unexpected(trimmed.error());
  auto bytes = fs::read_regular_file(std::string(*trimmed), max_text_file_bytes,
                                     "File is too large to open here (over 16 MiB).");
  if (!bytes) return std::unexpected(bytes.error());
  if (!platform::text::is_valid_utf8(*bytes)) return std::unexpected(Error("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

Result write_text_file(const WriteTextArgs& args) {
  auto trimmed = path_arg(args.path);
  if (!trimmed) return std::unexpected(trimmed.error());
  auto parent = parent_of(*trimmed);
  if (!parent) return std::unexpected(Error("Output path has no parent directory."));
  // An empty parent (a bare file name) is not a folder either, however the working folder looks: a page that
  // sends one meant some folder it did not name, and the file must not land wherever garvik was started.
  if (parent->empty() || !is_folder(std::string(*parent))) {
    return std::unexpected(Error(missing_folder_text("Output directory", std::string(*parent), *trimmed)));
  }
  if (auto written = replace_file(std::string(*trimmed), args.contents); !written) {
    return std::unexpected(written.error());
  }
  return json::Value(nullptr);
}

std::string workspace_folder_name(std::string_view name) {
  std::string folder(platform::text::trim(name));
  constexpr std::string_view unsafe = "<>:\"/\\|?*";
  for (char& c : folder) {
    if (unsafe.find(c) != std::string_view::npos) c = '-';
  }
  while (!folder.empty() && folder.back() == '.') folder.pop_back();
  return folder.empty() ? "workspace" : folder;
}

TextResult ensure_workspace(const WorkspaceArgs& args) {
  const std::string_view root = args.root;
  const std::string_view name = args.name;
  std::string_view trimmed_root = platform::text::trim(root);
  if (trimmed_root.empty()) return std::unexpected(Error("Workspace root is required."));
  if (root.find('\0') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::unexpected(Error(std::string(nul_path_text)));
  }
  const std::string folder = workspace_folder_name(name);
  const std::filesystem::path workspace = std::filesystem::path(std::string(trimmed_root)) / folder;
  for (std::string_view sub : {"images", "processed", "thumbnails", "metadata", "exports"}) {
    if (auto made = fs::create_directories(workspace / sub); !made) return std::unexpected(made.error());
  }
  const json::Value description = {
      {"exports", "exports"},     {"folder", folder},
      {"images", "images"},       {"metadata", "metadata"},
      {"name", std::string(platform::text::trim(name))},
      {"processed", "processed"}, {"schemaVersion", 1},
      {"thumbnails", "thumbnails"},
  };
  if (auto written = replace_file(workspace / "workspace.json", json::write_pretty(description)); !written) {
    return std::unexpected(written.error());
  }
  return path_text(workspace);
}

TextResult default_workspace_root(const NoArgs&, Services& services) {
  auto base = fs::user_dir(services.environment, "DOCUMENTS");
  if (!base) base = fs::home_dir(services.environment);
  if (!base) return std::unexpected(Error("No user directory is available for the default workspace."));
  return path_text(*base / "Garvik");
}

std::expected<std::vector<protocol::DirectoryEntry>, Error> list_project_directory(const PathArgs& args) {
  const std::string_view path = args.path;
  auto trimmed = path_arg(path);
  if (!trimmed) return std::unexpected(trimmed.error());
  const std::filesystem::path folder{std::string(*trimmed)};
  if (!is_folder(folder)) {
    return std::unexpected(Error(fmt::format("Directory does not exist: {}", path_text(folder))));
  }
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(os_error());
  std::vector<protocol::DirectoryEntry> entries;
  while (true) {
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      if (errno != 0) {
        Error error = os_error();
        ::closedir(dir);
        return std::unexpected(std::move(error));
      }
      break;
    }
    if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
    bool is_dir = item->d_type == DT_DIR;
    if (item->d_type == DT_UNKNOWN) {
      // Some file systems leave the type out of the listing; the entry's own status tells it (links unfollowed).
      struct stat st {};
      if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        Error error = os_error();
        ::closedir(dir);
        return std::unexpected(std::move(error));
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    entries.push_back(describe_entry(folder, item->d_name, is_dir));
  }
  ::closedir(dir);
  return entries;
}

std::span<const Command> file_commands() {
  static constexpr Command table[] = {
      command<read_text_file>("read_text_file"),
      passthrough<write_text_file, void>("write_text_file"),
      command<ensure_workspace>("ensure_workspace"),
      command<default_workspace_root>("default_workspace_root"),
      command<list_project_directory>("list_project_directory"),
  };
  return table;
}

}  // namespace garvik::commands
