#pragma once
// FileTree: a read-only set of files addressed by relative path ("index.html", "assets/app.js"), backed by bytes
// that live as long as the program (the file trees built into the binary) or by the caller's own storage (tests).
// Thread-safe: nothing changes after construction.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace garvik::platform::embed {

struct EmbeddedFile {
  std::string_view path;  // "/"-separated, relative, no "." or empty components
  std::string_view bytes;
};

class FileTree {
 public:
  FileTree() = default;
  explicit FileTree(std::span<const EmbeddedFile> files);

  // The file at the relative path, or none (also for a folder). Components are compared one by one: empty and "."
  // components after the first are skipped, so "assets//a.js" and "assets/./a.js" name "assets/a.js", while a
  // path that starts with "./" names nothing.
  std::optional<std::string_view> find(std::string_view relative) const;

  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::vector<EmbeddedFile> files_;  // sorted by path
};

}  // namespace garvik::platform::embed
