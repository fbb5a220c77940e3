#pragma once
// Which panorama holds each image file of a job. Templates may render one name for several panoramas (`same.jpg`,
// or `{year}-{month}.jpg` for panoramas of one month); the first panorama recorded at a name holds it, and no other
// panorama of the job is written over it or recorded as present there. A refused panorama gets a failed row that
// names the file and its holder, so no row ever claims an image the file does not hold.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/manifest_row.h"

namespace garvik::core {

// Normalised relative file name -> the panorama id whose image it holds.
using FileHolders = std::unordered_map<std::string, std::string>;

// Success and exists rows hold their file; a file already held keeps its first holder.
void note_file_holder(FileHolders& holders, const ManifestRow& row);

// The panorama other than `panoid` that holds `file_name`, if any.
std::optional<std::string> other_holder(const FileHolders& holders, std::string_view file_name,
                                        std::string_view panoid);

// The failed row of a panorama whose image would have landed on a file another panorama holds: the row keeps its
// metadata columns, names no file and carries no depth map, and its error names the file and the holder.
ManifestRow refuse_shared_file(ManifestRow row, std::string_view holder);

// The holders an earlier manifest in the folder records (its success and exists rows), so that a later run into
// the same folder does not record a second panorama at a file that holds another.
FileHolders manifest_file_holders(const std::filesystem::path& output_dir);

// Carried-over rows of an earlier manifest that still describe their file: a row whose file this run recorded for
// another panorama (an overwrite replaced it) no longer does, and is dropped.
std::vector<ManifestRow> rows_still_holding_their_files(std::vector<ManifestRow> carried,
                                                        const std::vector<ManifestRow>& current);

}  // namespace garvik::core
