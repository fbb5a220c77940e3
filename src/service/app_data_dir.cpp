/*
 * Joins the per-user data folder with "Garvik" and replaces the lookup's own error with one fixed
 * text.
 */
#include "service/app_data_dir.h"

#include "platform/fs/xdg.h"

namespace garvik::service {

std::expected<std::filesystem::path, Error> app_data_dir(const platform::process::Environment& environment) {
  auto data = platform::fs::data_dir(environment);
  if (!data) return std::unexpected(Error("无法解析 Garvik 数据目录"));
  return *data / "Garvik";
}

}  // namespace garvik::service
