#pragma once
// What a run on a controller's workers finds already in its output folder. Its workers download into folders of
// their own and upload each file back; the controller keeps a file from before, and records the panorama as
// already present ("exists"), only where one stands at the very name the naming template gives that panorama and no
// other panorama holds that name. A file of the panorama under another name (another template's, another
// sub-folder) is not looked at: the panorama is downloaded again. So unlike the scan of a local job
// (scan_existing_outputs), this looks only at the template's names.

#include <string>
#include <unordered_set>
#include <vector>

#include "core/job_config.h"
#include "core/output_folder.h"

namespace garvik::core {

// The ids among `panoids` whose image the controller will keep, for a Google job of `config` run on workers: a
// regular file (no link on the way) that holds an image, at a name the template renders for the id, which no other
// panorama holds by the folder's manifest (its newest success or exists row there). The values of the other tokens
// are not known before the panorama's metadata is read: any value of their form is taken. Never fails: what
// cannot be read counts as not there. None with `overwrite`, which replaces every file.
std::unordered_set<std::string> template_named_outputs(const OutputFolder& folder, const JobConfig& config,
                                                       const std::vector<std::string>& panoids);

}  // namespace garvik::core
