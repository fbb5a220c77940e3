/*
 * Runs the storage check against real files and folders and compares whole replies, so a wrong
 * flag, path, mode or message fails a case. The folders are counted afterwards to show that no
 * probe file stays behind.
 */
#include "commands/storage_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "protocol/node_runtime_records.h"
#include "core/testing/temp_dir.h"

namespace garvik::commands {
namespace {

// The messages are spelled out again here, so a change of wording in the handler fails the tests.
constexpr std::string_view upload_back = "Upload-back mode uses worker temp storage and controller-owned final writes.";
constexpr std::string_view choose = "Choose a shared folder that each worker can write to.";
constexpr std::string_view missing = "Shared folder does not exist or is not a directory.";
constexpr std::string_view not_writable = "Shared folder exists, but Garvik could not write a probe file.";
constexpr std::string_view writable = "Shared folder is writable from this machine.";

// Counts direct entries only, which is enough because a probe is created straight in the folder.
std::size_t entries_in(const std::filesystem::path& folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

class StorageCheckTest : public testing::TempDirTest {};

TEST_F(StorageCheckTest, RepliesForEveryKindOfPath) {
  // One file is there from the start, so the count at the end must be 1, not 0.
  put("share/existing.bin", "x");
  put("plain.txt", "x");
  const std::string share = (dir_ / "share").native();
  const std::string plain = (dir_ / "plain.txt").native();
  const std::string gone = (dir_ / "gone").native();
  struct Case {
    std::string path, mode;
    protocol::StoragePathCheck expected;
  };
  const Case cases[] = {
      // Upload-back never looks at the path, even a missing or blank one.
      {"  " + gone + "  ", " upload-back\t", {gone, true, true, true, "upload-back", std::string(upload_back)}},
      {"", "upload-back", {"", true, true, true, "upload-back", std::string(upload_back)}},
      {" \u3000", " shared ", {"", false, false, false, "shared", std::string(choose)}},
      {"", "", {"", false, false, false, "", std::string(choose)}},
      {gone, "shared", {gone, false, false, false, "shared", std::string(missing)}},
      {plain, "shared", {plain, true, false, false, "shared", std::string(missing)}},
      {share + std::string("\0x", 2), "shared", {share + std::string("\0x", 2), false, false, false, "shared",
                                                 std::string(missing)}},
      // Capitals are not upload-back mode: the folder is probed.
      {" " + share + " ", "Upload-Back", {share, true, true, true, "Upload-Back", std::string(writable)}},
      {share, "", {share, true, true, true, "", std::string(writable)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*validate_worker_storage_path({c.path, c.mode}), json::to_value(c.expected))
        << c.path << " / " << c.mode;
  }
  EXPECT_EQ(entries_in(dir_ / "share"), 1u);  // every probe file was removed
}

TEST_F(StorageCheckTest, ReadOnlyFolderIsNotWritableAndKeepsNoProbe) {
  // Root is not held back by the mode bits, so the probe would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  const auto folder = dir_ / "read-only";
  std::filesystem::create_directories(folder);
  // Mode 0555 still lets the folder be found and listed but lets no file be created in it.
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  // The reply is taken while the folder is read-only; the mode goes back before the checks, so a
  // failed one cannot leave it locked.
  auto reply = *validate_worker_storage_path({folder.native(), "shared"});
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(reply, json::to_value(
                       protocol::StoragePathCheck{folder.native(), true, true, false, "shared", std::string(not_writable)}));
  // Nothing was put in this folder, so a single entry would be a leftover probe.
  EXPECT_EQ(entries_in(folder), 0u);
}

}  // namespace
}  // namespace garvik::commands
