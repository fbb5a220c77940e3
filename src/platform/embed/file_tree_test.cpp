/*
 * Checks which spellings of a path find() accepts and which it refuses, on a tree of three files
 * and on an empty one.
 */
#include "platform/embed/file_tree.h"

#include <gtest/gtest.h>

namespace garvik::platform::embed {
namespace {

TEST(FileTree, FindsFilesComponentByComponent) {
  // Not in path order, so the lookups also depend on the constructor's sorting.
  const EmbeddedFile files[] = {{"index.html", "<html>"}, {"assets/app.js", "js"}, {"assets/sub/x.css", "css"}};
  const FileTree tree(files);
  struct Case {
    std::string_view path;
    std::optional<std::string_view> found;
  };
  const Case cases[] = {
      {"index.html", "<html>"},
      {"assets/app.js", "js"},
      {"assets//app.js", "js"},
      {"assets/./app.js", "js"},
      {"assets/sub/./x.css", "css"},
      {"index.html/", "<html>"},
      {"./assets/app.js", std::nullopt},  // the first component counts as written
      {"assets", std::nullopt},           // a folder is not a file
      {"assets/", std::nullopt},
      {"Assets/app.js", std::nullopt},
      {"", std::nullopt},
      {"missing.js", std::nullopt},
  };
  // Comparing optionals checks presence and content together, and the path is printed when a case
  // fails.
  for (const auto& c : cases) EXPECT_EQ(tree.find(c.path), c.found) << c.path;
}

TEST(FileTree, EmptyTreeFindsNothing) { EXPECT_EQ(FileTree().find("index.html"), std::nullopt); }

}  // namespace
}  // namespace garvik::platform::embed
