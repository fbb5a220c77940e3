#pragma once
// The six files of a saved area result: the controller's result itself ("area-metadata-<UTC stamp>.json") and its
// companions beside it, the panorama id list (".panoids.txt"), the metadata table (".metadata.csv"), the success
// and error rows (".success.json", ".errors.json") and a summary (".summary.json"). The saved result file is later
// the input of the retry-candidate export. Callable without the web layer: garvik-tui writes the same set.
//
// A save never overwrites anything: when any name of the set exists, the whole set moves on to the suffix -1, -2,
// ... -999, so two saves in the same second give two complete sets, and a save that fails part-way leaves nothing
// of its own behind.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/area_result_records.h"
#include "commands/file_set_commit.h"
#include "platform/error/error.h"
#include "platform/json/value.h"

namespace garvik::commands {

namespace json = platform::json;

// The decimal text of a JSON integer in the signed 64-bit range; empty for anything else or nothing.
std::string json_number_text(const json::Value* value);

// The six paths of the set whose result file is `result_file` (companions replace its final ".json").
protocol::AreaMetadataOutputFiles area_metadata_export_paths(const std::filesystem::path& result_file);

// The six files of the set whose result file is `result_file`, with their contents, the result file first.
// `now_millis` stands in for a missing downloadTime in the summary.
std::vector<PendingFile> area_metadata_export_files(const json::Value& result,
                                                    const std::filesystem::path& result_file,
                                                    std::int64_t now_millis);

// Writes the set into the trimmed folder (created with its parents), named from `now_millis` to the second, and
// returns the result record naming the six files written. Errors: "Output directory is required." for a blank
// folder, else the system's text.
std::expected<protocol::AreaMetadataResult, Error> save_area_metadata_export(const json::Value& result,
                                                                   std::string_view output_dir,
                                                                   std::int64_t now_millis);

}  // namespace garvik::commands
