#pragma once
// The input hash: a short text that identifies what a job downloads and how it shapes its files. Equal inputs give
// equal hashes across runs and programs, so a new job can find the checkpoint of an earlier one.

#include <string>
#include <vector>

#include "core/job_config.h"

namespace garvik::core {

// "garvik-fnv64-" and 16 lower-case hex digits of an FNV-1a hash over the settings that change the produced images
// and their names, and over the distinct ids in first-seen order.
std::string input_hash(const JobConfig& config, const std::vector<std::string>& panoids);

}  // namespace garvik::core
