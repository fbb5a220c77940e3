/*
 * Turns an optional destination into the pair of paths an export writes, touching the disk only to
 * check that the destination's folder exists.
 */
#include "commands/selection_export_paths.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "platform/text/utf8.h"

namespace garvik::commands {

namespace {

// The size test leaves a dot and three bytes. Setting bit 0x20 folds capitals: 'C' 0x43 becomes
// 'c' 0x63, so ".CsV" passes.
bool is_csv_extension(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();  // with its dot
  if (extension.size() != 4 || !platform::text::is_valid_utf8(extension)) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    if ((extension[i + 1] | 0x20) != "csv"[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<SelectionExportPaths, Error> selection_export_paths(const std::filesystem::path& default_folder,
                                                                  std::string_view stem,
                                                                  const std::optional<std::string>& destination) {
  if (!destination || platform::text::is_blank(*destination)) {
    // Appending keeps a stem with dots whole: "a.b" gives "a.b.txt", where replace_extension would
    // leave "a.txt".
    return SelectionExportPaths{default_folder / fmt::format("{}.txt", stem),
                                default_folder / fmt::format("{}.csv", stem)};
  }
  std::filesystem::path csv(platform::text::trim(*destination));
  // "dir/name/" names "dir/name", as a file name, like any path without the trailing separator.
  while (!csv.has_filename() && csv.has_relative_path()) csv = csv.parent_path();
  // The root "/" has nothing left to strip, so the loop above ends without a file name and the
  // path is refused here.
  if (!csv.has_filename()) return std::unexpected(Error("Export path has no parent directory."));
  if (!is_csv_extension(csv)) csv.replace_extension("csv");

  const std::filesystem::path parent = csv.parent_path();
  struct stat st {};
  // A bare name such as "out" has an empty parent, on which stat fails, so it is refused rather
  // than put in the working directory.
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(Error(
        fmt::format("Export directory does not exist: {}", platform::text::to_valid_utf8(parent.string()))));
  }
  std::filesystem::path txt = csv;
  txt.replace_extension("txt");
  return SelectionExportPaths{std::move(txt), std::move(csv)};
}

}  // namespace garvik::commands
