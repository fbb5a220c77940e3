#pragma once
// An output folder's lock held as another job holds it, for as long as the returned lock lives: what a preview, a
// start or a job meets while another program writes the folder. Taken on an open file of its own, so this process's
// own looks and jobs are refused it as another process's would be.

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "core/output_folder.h"
#include "platform/fs/folder_lock.h"

namespace garvik::testing {

// Takes the lock of `output_dir` (made, with its records folder, when missing), writing `holder` as its holder's
// line; none, and a test failure, when it cannot be taken.
inline std::optional<platform::fs::FolderLock> hold_folder_lock(const std::filesystem::path& output_dir,
                                                                std::string_view holder) {
  auto folder = core::OutputFolder::open(output_dir);
  if (!folder) {
    ADD_FAILURE() << folder.error().message();
    return std::nullopt;
  }
  auto records = (*folder)->folder(".garvik", true);
  if (!records) {
    ADD_FAILURE() << records.error().message();
    return std::nullopt;
  }
  auto lock = platform::fs::FolderLock::try_take(*records, "folder.lock", holder);
  if (!lock || !std::holds_alternative<platform::fs::FolderLock>(*lock)) {
    ADD_FAILURE() << "the lock of " << output_dir << " could not be taken";
    return std::nullopt;
  }
  return std::get<platform::fs::FolderLock>(std::move(*lock));
}

}  // namespace garvik::testing
