#pragma once
// Which names a job's files may take, for every program alike. A controller stores a worker's upload only under a
// name that passes file_name_problem (its upload check reads the same rule), so a naming template is judged by the
// names it renders: one that renders a name no controller stores, or one a local job would write as a plainly wrong
// file (`{panoid}.` rendering "<id>_jpg"), is refused before any job starts, with one reason text in every program.
// The limits are those of every file written for a name: the depth map's files named after an image count, and the
// hidden temporaries beside a file cut the name they carry so that they always fit where the file itself fits.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace garvik::core {

inline constexpr std::size_t max_file_name_bytes = 1024;
inline constexpr std::size_t max_file_name_part_bytes = 255;

// Why a relative, '/'-separated name cannot be a job's file ("must end in .jpg, .jpeg, .png, .webp, .json"), to be
// read after "a file name"; none when it can.
std::optional<std::string> file_name_problem(std::string_view name);

// The name a template renders for the sample panorama every program judges templates by.
std::string sample_file_name(std::string_view name_template);
// The same for the panorama `panoid` at `zoom`, its other metadata the sample's: an example of a job's names.
std::string sample_file_name(std::string_view name_template, std::string_view panoid, std::uint8_t zoom);

// Refuses a template whose sample name, or a depth map file named after it, has a problem, naming the template,
// the name and the problem.
std::expected<void, Error> check_template_names(std::string_view name_template);

}  // namespace garvik::core
