/*
 * Finds embedded files by relative path: the constructor copies the entries and sorts them, and
 * find() normalises the request and searches by halving, which relies on that order.
 */
#include "platform/embed/file_tree.h"

#include <algorithm>

namespace garvik::platform::embed {

FileTree::FileTree(std::span<const EmbeddedFile> files) : files_(files.begin(), files.end()) {
  std::sort(files_.begin(), files_.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
}

std::optional<std::string_view> FileTree::find(std::string_view relative) const {
  std::string normal;
  bool first = true;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view component = relative.substr(start, end - start);
    // "index.html/" loses its empty last component and matches, while a leading "." is kept and
    // matches nothing.
    if (first || (!component.empty() && component != ".")) {
      if (!first) normal.push_back('/');
      normal.append(component);
    }
    first = false;
    start = end + 1;
  }
  const auto it = std::lower_bound(files_.begin(), files_.end(), normal,
                                   [](const EmbeddedFile& file, const std::string& path) { return file.path < path; });
  // lower_bound may stop at a different, later path, so equality is checked too.
  if (it == files_.end() || it->path != normal) return std::nullopt;
  return it->bytes;
}

}  // namespace garvik::platform::embed
