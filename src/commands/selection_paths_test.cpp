/*
 * Checks the paths chosen for an export with a table of destinations, run against a temporary
 * folder that exists and a default folder that is never looked at.
 */
#include "commands/selection_paths.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace garvik::commands {
namespace {

using SelectionPaths = testing::TempDirTest;

TEST_F(SelectionPaths, DestinationNamesTheTableAndItsIdList) {
  const std::string d = dir_.string();
  struct Case {
    std::optional<std::string> destination;
    // Both outcomes are flattened to one string, so a single comparison covers paths and errors
    // alike.
    std::string result;  // "txt | csv" or the error
  } cases[] = {
      {d + "/selection.CSV", d + "/selection.txt | " + d + "/selection.CSV"},
      {"  " + d + "/out.data ", d + "/out.txt | " + d + "/out.csv"},
      {d + "/out.json", d + "/out.txt | " + d + "/out.csv"},
      {d + "/out.txt", d + "/out.txt | " + d + "/out.csv"},
      {d + "/plain", d + "/plain.txt | " + d + "/plain.csv"},
      {d + "/missing/out.csv", "Export directory does not exist: " + d + "/missing"},
      {"out", R"(Export directory does not exist: no folder in "out"; give the full path on the server)"},
      {"/", "Export path has no parent directory."},
      // blank or absent: the default folder and stem, unchecked even when that folder does not exist
      {"  ", "/nowhere/dataset-selection-1.txt | /nowhere/dataset-selection-1.csv"},
      {std::nullopt, "/nowhere/dataset-selection-1.txt | /nowhere/dataset-selection-1.csv"},
  };
  for (const auto& c : cases) {
    // The default folder and stem are the same in every case, so a destination wrongly taken as
    // blank would show up as "/nowhere/...".
    auto paths = selection_export_paths("/nowhere", "dataset-selection-1", c.destination);
    // message() is read only when there are no paths.
    EXPECT_EQ(paths ? paths->txt.string() + " | " + paths->csv.string() : paths.error().message(), c.result)
        << c.destination.value_or("<absent>");
  }
}

}  // namespace
}  // namespace garvik::commands
