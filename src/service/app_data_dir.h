#pragma once
// The program's own data folder: the per-user data folder by the XDG rules joined with "Garvik". The controller
// service keeps its area-job queue there and diagnostics bundles go below it. Nothing is created here.

#include <expected>
#include <filesystem>

#include "platform/error/error.h"
#include "platform/process/environment.h"

namespace garvik::service {

// Fails with "无法解析 Garvik 数据目录" when no per-user data folder is known (no home folder).
std::expected<std::filesystem::path, Error> app_data_dir(const platform::process::Environment& environment);

}  // namespace garvik::service
