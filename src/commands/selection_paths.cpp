/*
 * Works out where an export's table and id list go. A blank or absent destination takes the
 * default folder at once; any other is stripped of trailing slashes, given its extension and
 * accepted only if its folder exists.
 */
#include "commands/selection_paths.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/missing_folder.h"
#include "platform/text/utf8.h"

namespace garvik::commands {

namespace fs = std::filesystem;

namespace {

bool is_csv_extension(const fs::path& path) {
  // Copied, since native() refers into the temporary path that extension() returns.
  const std::string extension = path.extension().native();
  if (extension.size() != 4) return false;
  std::string lower = extension.substr(1);
  for (char& c : lower) {
    // Folds ASCII capitals only, so the result does not hang on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "csv";
}

// stat follows links, so a link to a folder counts as one.
bool names_directory(const fs::path& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<SelectionExportPaths, Error> selection_export_paths(const fs::path& default_folder, std::string_view stem,
                                                                  const std::optional<std::string>& destination) {
  const std::string_view trimmed = destination ? platform::text::trim(*destination) : std::string_view();
  if (trimmed.empty()) {
    return SelectionExportPaths{default_folder / fmt::format("{}.txt", stem),
                                default_folder / fmt::format("{}.csv", stem)};
  }
  // "out/" names the file "out", as a path's last component would.
  std::string text(trimmed);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path csv(text);
  // "///" has been cut to "/", which is the root; "." and ".." name folders, not files.
  if (!csv.has_filename() || csv == csv.root_path() || csv.filename() == "." || csv.filename() == "..") {
    return std::unexpected(Error("Export path has no parent directory."));
  }
  // "out.json" and "out" both become "out.csv", while "out.CSV" keeps its capitals.
  if (!is_csv_extension(csv)) csv.replace_extension("csv");
  const fs::path parent = csv.parent_path();
  if (!names_directory(parent)) {
    return std::unexpected(Error(missing_folder_text("Export directory", parent, text)));
  }
  // Copied before csv is moved into the result.
  fs::path txt = csv;
  txt.replace_extension("txt");
  return SelectionExportPaths{std::move(txt), std::move(csv)};
}

}  // namespace garvik::commands
