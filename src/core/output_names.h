#pragma once
// The rows of panoramas that may not have the file their name renders, and the
// rows an earlier manifest may still carry. Templates may render one name for
// several panoramas (`same.jpg`, or `{year}-{month}.jpg` for panoramas of one
// month); the name's claim (core/name_claims.h) says which panorama holds the
// file, and any other gets a failed row that names the file and its holder, so
// no row ever claims an image the file does not hold.

#include <string>
#include <vector>

#include "core/manifest_row.h"

namespace garvik::core {

// The failed row of a panorama whose image would have landed on a file another
// panorama holds, or that a controller refused to store: the row keeps its
// metadata columns, names no file and carries no depth map, and its error is
// `error` (shared_file_refusal, or the controller's words).
ManifestRow refuse_shared_file(ManifestRow row, std::string error);

// Carried-over rows of an earlier manifest that still describe their file: a
// row whose file a newer row records for another panorama (this run's, or a
// later row of the earlier manifest) no longer does, and is dropped. (Claims
// keep that from happening; a folder whose files were moved about by hand, or a
// manifest merged by hand, is the case left.)
std::vector<ManifestRow> rows_still_holding_their_files(std::vector<ManifestRow> carried,
                                                        const std::vector<ManifestRow> &current);

}  // namespace garvik::core
