/*
 * Checks the file helpers against a real file system: each test gets an empty folder of its own,
 * calls the helpers there and compares bytes, modes, names or exact error texts. Nothing is
 * mocked, so the system texts expected are those of the C library on Linux. Two tests count the
 * folder's entries, which shows that no temporary was left behind.
 */
#include "platform/fs/file.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/temp_file.h"
#include "platform/text/utf8.h"

namespace garvik::platform::fs {
namespace {

// Process id and test name are both in the path, so tests running side by side do not share a
// folder. SetUp clears it first in case an earlier run with the same id ended without TearDown.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("garvik-fs-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(TempDir, PrivateDirectoryIsMadeOrNarrowedAndNeverALinkOrAFile) {
  auto mode = [](const std::filesystem::path& path) {
    // lstat reports a link as a link instead of giving its target's mode.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
  };
  const auto made = dir_ / "a" / "b";
  ASSERT_TRUE(create_private_directory(made));
  EXPECT_EQ(mode(made) & 07777, 0700u);
  EXPECT_TRUE(create_private_directory(made));  // already there: fine

  const auto open = dir_ / "open";
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0777);
  ASSERT_TRUE(create_private_directory(open));
  EXPECT_EQ(mode(open) & 07777, 0700u);

  const auto link = dir_ / "link";
  // The link's target is widened to 0755 after it was narrowed above, so a call that went through
  // the link would show up as 0700 in the last check.
  std::filesystem::create_directory_symlink(open, link);
  ::chmod(open.c_str(), 0755);
  const auto file = dir_ / "file";
  ASSERT_TRUE(write_file(file, "x"));
  for (const auto& refused : {link, file}) {
    auto checked = create_private_directory(refused);
    ASSERT_FALSE(checked) << refused;
    EXPECT_EQ(checked.error().message(), refused.string() + " is not a directory of this user (a link or a file)");
  }
  EXPECT_EQ(mode(open) & 07777, 0755u);  // the link's target was left alone
}

TEST_F(TempDir, ReadErrorsCarryTheSystemText) {
  auto missing = read_file(dir_ / "nope.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  // The byte 0xff occurs in no UTF-8 text: the text read refuses it, while the plain read returns
  // the bytes unchanged.
  ASSERT_TRUE(write_file(dir_ / "bad.txt", "ab\xff"));
  EXPECT_EQ(read_text_file(dir_ / "bad.txt").error().message(), "stream did not contain valid UTF-8");
  EXPECT_EQ(*read_file(dir_ / "bad.txt"), "ab\xff");
}

TEST_F(TempDir, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  auto target = dir_ / "summary.json";
  // Longer than the replacement, so a write in place without truncation would leave a tail and
  // fail the comparison.
  ASSERT_TRUE(write_file(target, "old contents that are longer"));
  ASSERT_TRUE(write_file_atomic(target, "new"));
  EXPECT_EQ(*read_file(target), "new");
  // Into a folder that does not exist: an error, and nothing is left behind.
  auto failed = write_file_atomic(dir_ / "missing" / "x.json", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "No such file or directory (os error 2)");
  // Over a directory: the rename fails and the temporary file is removed.
  std::filesystem::create_directories(dir_ / "taken" / "inner");
  ASSERT_FALSE(write_file_atomic(dir_ / "taken", "x"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2u);  // summary.json and taken/
}

// A temporary carries its target's name, so a name a folder entry just holds must still get one that fits,
// cut between characters.
TEST_F(TempDir, ANameAsLongAsAFolderEntryHoldsIsWrittenThroughItsTemporaries) {
  // Both names are exactly 255 bytes: 251 + 4 for this one, and 83 * 3 + 6 for the wide one, where
  // a cut can fall inside a character.
  std::string narrow(251, 'x');
  narrow += ".jpg";
  std::string wide;
  for (int i = 0; i < 83; ++i) wide += "\xe5\x85\xa8";  // 全, three bytes each
  wide += "ab.jpg";
  for (const std::string& name : {std::cref(narrow), std::cref(wide)}) {
    SCOPED_TRACE(name.substr(0, 3));
    ASSERT_EQ(name.size(), 255u);
    ASSERT_TRUE(write_file_atomic(dir_ / name, "whole")) << "the atomic write's temporary did not fit";
    EXPECT_EQ(read_file(dir_ / name).value_or(""), "whole");
    auto temp = create_exclusive_temp(dir_, name, ".garvik-part");
    ASSERT_TRUE(temp) << temp.error().message();
    const std::string temp_name = temp->path().filename().string();
    EXPECT_LE(temp_name.size(), 255u);
    EXPECT_TRUE(temp_name.starts_with(".") && temp_name.ends_with(".garvik-part")) << temp_name;
    EXPECT_TRUE(text::is_valid_utf8(temp_name)) << temp_name;
    temp->remove();
  }
}

TEST_F(TempDir, AtomicWriteCanKeepThePermissionsOfTheReplacedFile) {
  auto target = dir_ / "private.txt";
  ASSERT_TRUE(write_file(target, "old"));
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  // Without keep_permissions the new file would get 0666 less the umask, which is usually readable
  // by others.
  ASSERT_TRUE(write_file_atomic(target, "new", {.keep_permissions = true, .mode = std::nullopt}));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*read_file(target), "new");
}

TEST_F(TempDir, NewFileNeverReplacesAndRacingWritersEachGetANameOfTheirOwn) {
  const auto target = dir_ / "bundle-1.json";
  ASSERT_TRUE(write_file(target, "first"));
  std::filesystem::create_directories(dir_ / "bundle-1-1.json");  // a folder takes a name as well
  auto second = write_new_file(target, "second");
  ASSERT_TRUE(second) << second.error().message();
  // The stem is bundle-1, so the candidates are bundle-1-1.json, held by the folder, and then
  // bundle-1-2.json.
  EXPECT_EQ(*second, dir_ / "bundle-1-2.json");
  EXPECT_EQ(*read_file(target), "first");
  EXPECT_EQ(*read_file(*second), "second");

  std::vector<std::filesystem::path> taken(8);
  {
    // The end of this block joins the threads, so the results are read only after the writers have
    // finished; each writes its own element and needs no lock. A failed write leaves an empty
    // path, which fails the reads below.
    std::vector<std::jthread> writers;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      writers.emplace_back([&, i] { taken[i] = write_new_file(dir_ / "race.json", std::to_string(i)).value_or(""); });
    }
  }
  std::set<std::filesystem::path> names(taken.begin(), taken.end());
  EXPECT_EQ(names.size(), taken.size());
  for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(read_file(taken[i]).value_or(""), std::to_string(i));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  // The 3 are the first file, the folder and bundle-1-2.json; with the 8 racers that makes 11.
  EXPECT_EQ(entries, 3u + taken.size());  // no temporary file is left

  auto failed = write_new_file(dir_ / "missing" / "x.json", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "No such file or directory (os error 2)");
}

TEST_F(TempDir, RenameNoReplaceLeavesATakenTargetAlone) {
  ASSERT_TRUE(write_file(dir_ / "mine", "mine"));
  ASSERT_TRUE(write_file(dir_ / "taken", "theirs"));
  // Its target does not exist, so a check that follows links would call the name free.
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_EQ(rename_no_replace(dir_ / "mine", dir_ / "taken"), EEXIST);
  EXPECT_EQ(rename_no_replace(dir_ / "mine", dir_ / "dangling"), EEXIST);
  EXPECT_EQ(*read_file(dir_ / "taken"), "theirs");
  // Success here also shows that the two refusals left the source in place.
  EXPECT_EQ(rename_no_replace(dir_ / "mine", dir_ / "free"), 0);
  EXPECT_EQ(*read_file(dir_ / "free"), "mine");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "mine"));
}

TEST_F(TempDir, RegularFileReadRefusesOtherKindsAndLargeFilesWithoutBlocking) {
  ASSERT_TRUE(write_file(dir_ / "ten.txt", "0123456789"));
  // A limit equal to the size passes and one byte less fails, so the limit is inclusive.
  EXPECT_EQ(*read_regular_file(dir_ / "ten.txt", 10, "too large"), "0123456789");
  EXPECT_EQ(read_regular_file(dir_ / "ten.txt", 9, "too large").error().message(), "too large");
  EXPECT_EQ(read_regular_file(dir_, 10, "too large").error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(read_regular_file(dir_ / "gone", 10, "too large").error().message(),
            "No such file or directory (os error 2)");
  // A FIFO with no writer would block an ordinary open forever.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(dir_ / "fifo", 10, "too large").error().message(), "Not a regular file");
  EXPECT_EQ(read_regular_file("/dev/zero", 10, "too large").error().message(), "Not a regular file");
  // The explicit length 3 keeps the NUL in the string; a bare literal would end at it and name the
  // file a.
  EXPECT_EQ(read_regular_file(std::string("a\0b", 3), 10, "too large").error().message(),
            "Path contains a NUL character");
}

}  // namespace
}  // namespace garvik::platform::fs
