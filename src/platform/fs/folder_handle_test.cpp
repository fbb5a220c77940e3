#include "platform/fs/folder_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/file.h"
#include "platform/fs/publish_rename.h"

namespace garvik::platform::fs {
namespace {

class FolderHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("garvik-folder-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "outside");
    auto opened = FolderHandle::open(dir_ / "root", true);
    ASSERT_TRUE(opened);
    root_ = std::move(*opened);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void put(const std::filesystem::path& relative, std::string_view bytes) {
    std::ofstream(dir_ / relative, std::ios::binary) << bytes;
  }
  std::vector<std::string> names(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) found.push_back(entry.path().filename());
    return found;
  }

  std::filesystem::path dir_;
  FolderHandle root_;
};

// What stands at a name decides what reaches it: a folder or a regular file of its own kind, never a link, never
// anything waited on, never more than the bound (judged by the size, so a sparse giant costs nothing).
TEST_F(FolderHandleTest, ANameIsReachedOnlyWhenItIsWhatItMustBe) {
  put("outside/file", "outside");
  struct Case {
    std::string what;
    std::function<void(const std::filesystem::path&)> make;
    Error::Kind as_folder;
    Error::Kind as_file;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const auto&) {}, Error::Kind::not_found, Error::Kind::not_found},
      {"a link to a folder", [&](const auto& p) { std::filesystem::create_directory_symlink(dir_ / "outside", p); },
       Error::Kind::not_regular, Error::Kind::not_regular},
      {"a link to a file", [&](const auto& p) { std::filesystem::create_symlink(dir_ / "outside/file", p); },
       Error::Kind::not_regular, Error::Kind::not_regular},
      {"a dangling link", [&](const auto& p) { std::filesystem::create_symlink(dir_ / "gone", p); },
       Error::Kind::not_regular, Error::Kind::not_regular},
      {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, Error::Kind::not_regular,
       Error::Kind::not_regular},
      {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }, Error::Kind::other,
       Error::Kind::not_regular},
      {"a sparse file past the bound",
       [](const auto& p) {
         std::ofstream(p).close();
         ASSERT_EQ(::truncate(p.c_str(), off_t{1} << 30), 0);
       },
       Error::Kind::not_regular, Error::Kind::too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto place = dir_ / "root" / "place";
    std::filesystem::remove_all(place);
    c.make(place);
    auto folder = root_.open_sub("place", false);
    EXPECT_EQ(folder ? Error::Kind::other : folder.error().kind(), c.as_folder);
    auto read = read_regular_file_at(root_, "place", 1 << 20, "too large");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), c.as_file);
    // Made when missing, and only then: nothing else is replaced or followed.
    auto made = root_.open_sub("place", true);
    EXPECT_EQ(made.has_value(), c.what == "nothing" || c.what == "a folder");
  }
  EXPECT_EQ(names(dir_ / "outside"), std::vector<std::string>{"file"});
  EXPECT_FALSE(root_.open_sub("..", true));
  EXPECT_FALSE(root_.open_sub("a/b", true));
}

// A record lands whole by one rename or not at all, and its temporary never outlives a failure or a dropped writer.
TEST_F(FolderHandleTest, ARecordLandsWholeOrLeavesNothing) {
  ASSERT_TRUE(write_file_atomic_at(root_, "record", "first"));
  {
    auto writer = RecordFileWriter::begin(root_, "record");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->append("sec"));
    ASSERT_TRUE(writer->append("ond"));
    EXPECT_EQ(names(dir_ / "root").size(), 2u);  // the temporary beside the record
  }  // dropped before its commit
  EXPECT_EQ(names(dir_ / "root"), std::vector<std::string>{"record"});
  EXPECT_EQ(*read_regular_file_at(root_, "record", 100, "too large"), "first");

  auto writer = RecordFileWriter::begin(root_, "record");
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->append("second"));
  ASSERT_TRUE(writer->commit());
  EXPECT_EQ(*read_regular_file_at(root_, "record", 100, "too large"), "second");

  // The no-replace landing keeps what is there, a dangling link included.
  std::filesystem::create_symlink(dir_ / "outside/gone", dir_ / "root/link");
  for (const char* taken : {"record", "link"}) {
    SCOPED_TRACE(taken);
    auto again = RecordFileWriter::begin(root_, taken, {.temp_stem = {}, .hidden_ending = ".part", .sync = false, .mode = std::nullopt});
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->append("third"));
    auto landed = again->commit_if_free();
    ASSERT_FALSE(landed);
    EXPECT_EQ(landed.error().kind(), Error::Kind::refused);
  }
  EXPECT_EQ(*read_regular_file_at(root_, "record", 100, "too large"), "second");
  EXPECT_EQ(names(dir_ / "root").size(), 2u);
  EXPECT_TRUE(names(dir_ / "outside").empty());
}

// What lands at the name is the file written, or nothing, whether the file system can exchange names or only rename:
// a link or a hard link to a file outside swapped in at the temporary's name just before the rename fails the commit,
// the old record (where there was one) stays at the name as the very same file, and nothing but it is left.
TEST_F(FolderHandleTest, OnlyTheWrittenFileIsPublished) {
  put("outside/file", "outside");
  struct Swap {
    std::string what;
    std::function<void(int folder, const std::string& temp)> put_in_place;
  };
  const std::vector<Swap> swaps = {
      {"nothing", {}},
      {"a link to a file outside",
       [&](int folder, const std::string& temp) {
         ASSERT_EQ(::symlinkat((dir_ / "outside/file").c_str(), folder, temp.c_str()), 0);
       }},
      {"a hard link to a file outside",
       [&](int folder, const std::string& temp) {
         ASSERT_EQ(::linkat(AT_FDCWD, (dir_ / "outside/file").c_str(), folder, temp.c_str(), 0), 0);
       }},
  };
  for (const bool plain : {false, true}) {
    RecordFileWriter::set_plain_renames_only(plain);
    for (const bool replacing : {true, false}) {
      for (const bool old_there : {true, false}) {
        if (!replacing && old_there) continue;  // refused before anything lands: shown above
        for (const auto& swap : swaps) {
          SCOPED_TRACE(swap.what + (plain ? ", plain renames" : "") + (replacing ? ", over" : ", if free") +
                       (old_there ? ", old record there" : ""));
          std::filesystem::remove_all(dir_ / "root");
          std::filesystem::create_directory(dir_ / "root");
          auto folder = FolderHandle::open(dir_ / "root", false);
          ASSERT_TRUE(folder);
          struct stat old {};
          if (old_there) {
            put("root/record", "old");
            ASSERT_EQ(::stat((dir_ / "root/record").c_str(), &old), 0);
          }
          RecordFileWriter::set_publish_probe([&](int fd, const std::string& temp, const std::string&) {
            if (!swap.put_in_place) return;
            ASSERT_EQ(::renameat(fd, temp.c_str(), fd, "aside"), 0);
            swap.put_in_place(fd, temp);
          });
          auto writer = RecordFileWriter::begin(*folder, "record");
          ASSERT_TRUE(writer);
          ASSERT_TRUE(writer->append("new"));
          const std::string temp = writer->temp_name();
          auto landed = replacing ? writer->commit() : writer->commit_if_free();
          RecordFileWriter::set_publish_probe({});

          std::vector<std::string> expected = {"record"};
          if (!swap.put_in_place) {
            ASSERT_TRUE(landed) << landed.error().message();
            EXPECT_EQ(*read_regular_file_at(*folder, "record", 100, "too large"), "new");
          } else {
            ASSERT_FALSE(landed);
            EXPECT_EQ(landed.error().message(), RecordFileWriter::published_swap_text(temp));
            expected = old_there ? std::vector<std::string>{"aside", "record"} : std::vector<std::string>{"aside"};
            if (old_there) {
              struct stat now {};
              ASSERT_EQ(::lstat((dir_ / "root/record").c_str(), &now), 0);
              EXPECT_EQ(now.st_ino, old.st_ino);
              EXPECT_EQ(*read_regular_file_at(*folder, "record", 100, "too large"), "old");
            }
          }
          auto found = names(dir_ / "root");
          std::ranges::sort(found);
          EXPECT_EQ(found, expected);
          EXPECT_EQ(names(dir_ / "outside"), std::vector<std::string>{"file"});
          std::ifstream outside(dir_ / "outside/file");
          EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "outside");
        }
      }
    }
  }
  RecordFileWriter::set_plain_renames_only(false);
}

// An undo never deletes: with a link swapped in at the temporary's name, and the names changed again in the moment
// between the landing and its undo, the earlier record is back at its name where the name is free, and otherwise left
// whole where it is; at that moment it also has a name no clean-up of temporaries removes, so a kill there keeps it.
TEST_F(FolderHandleTest, AnUndoNeverDeletesTheEarlierFile) {
  put("outside/file", "outside");
  struct Moment {
    std::string what;
    std::function<void(int folder, const char* temp, const char* name)> change;
    bool back_at_name;
    std::vector<std::string> left;  // besides "aside", "record" and any keep
  };
  const std::vector<Moment> moments = {
      {"the name emptied", [](int folder, const char*, const char* name) { ::unlinkat(folder, name, 0); }, true, {}},
      {"the name taken by another file",
       [](int folder, const char*, const char* name) {
         ::unlinkat(folder, name, 0);
         const int fd = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "other", 5), 5);
         ::close(fd);
       },
       true, {"<temp>"}},
      // Where it goes then is the mover's business; it is never removed.
      {"the keep moved away", {}, false, {}},
  };
  for (const bool plain : {false, true}) {
    RecordFileWriter::set_plain_renames_only(plain);
    for (const auto& moment : moments) {
      SCOPED_TRACE(moment.what + (plain ? ", plain renames" : ", exchange"));
      std::filesystem::remove_all(dir_ / "root");
      std::filesystem::create_directory(dir_ / "root");
      auto folder = FolderHandle::open(dir_ / "root", false);
      ASSERT_TRUE(folder);
      put("root/record", "old");
      struct stat old {};
      ASSERT_EQ(::stat((dir_ / "root/record").c_str(), &old), 0);
      RecordFileWriter::set_publish_probe([&](int fd, const std::string& temp, const std::string&) {
        ASSERT_EQ(::renameat(fd, temp.c_str(), fd, "aside"), 0);
        ASSERT_EQ(::symlinkat((dir_ / "outside/file").c_str(), fd, temp.c_str()), 0);
      });
      std::vector<std::string> kept_while_landed;
      set_landed_probe([&](int fd, const char* temp, const char* name) {
        for (const auto& entry : names(dir_ / "root")) {
          struct stat st {};
          if (::fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == old.st_ino &&
              entry.ends_with(".garvik-keep")) {
            kept_while_landed.push_back(entry);
          }
        }
        if (moment.change) {
          moment.change(fd, temp, name);
        } else if (!kept_while_landed.empty()) {
          ASSERT_EQ(::renameat(fd, kept_while_landed.front().c_str(), fd, "moved"), 0);
        }
      });
      auto writer = RecordFileWriter::begin(*folder, "record");
      ASSERT_TRUE(writer);
      ASSERT_TRUE(writer->append("new"));
      const std::string temp = writer->temp_name();
      auto landed = writer->commit();
      RecordFileWriter::set_publish_probe({});
      set_landed_probe({});
      ASSERT_FALSE(landed);
      EXPECT_EQ(landed.error().message(), RecordFileWriter::published_swap_text(temp));
      EXPECT_EQ(kept_while_landed.size(), 1u);

      std::size_t earlier_names = 0;
      std::vector<std::string> found;
      for (const auto& entry : names(dir_ / "root")) {
        struct stat st {};
        ASSERT_EQ(::lstat((dir_ / "root" / entry).c_str(), &st), 0);
        if (st.st_ino == old.st_ino) {
          ++earlier_names;
          EXPECT_EQ(*read_regular_file_at(*folder, entry, 100, "too large"), "old");
        }
        if (entry.ends_with(".garvik-keep")) continue;
        found.push_back(entry == temp ? "<temp>" : entry);
      }
      EXPECT_GE(earlier_names, 1u);
      EXPECT_EQ(names(dir_ / "outside"), std::vector<std::string>{"file"});
      if (!moment.back_at_name) continue;
      struct stat now {};
      ASSERT_EQ(::lstat((dir_ / "root/record").c_str(), &now), 0);
      EXPECT_EQ(now.st_ino, old.st_ino);
      EXPECT_EQ(earlier_names, 1u) << "a keep left although the record is back";
      std::vector<std::string> expected = moment.left;
      expected.insert(expected.end(), {"aside", "record"});
      std::ranges::sort(found);
      std::ranges::sort(expected);
      EXPECT_EQ(found, expected);
    }
  }
  RecordFileWriter::set_plain_renames_only(false);
}

// A file never takes the place of a folder, whichever way it is landed: the folder stays whole.
TEST_F(FolderHandleTest, ARecordNeverReplacesAFolder) {
  std::filesystem::create_directories(dir_ / "root/record");
  put("root/record/inside", "kept");
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain renames" : "exchange");
    RecordFileWriter::set_plain_renames_only(plain);
    auto landed = write_file_atomic_at(root_, "record", "new");
    RecordFileWriter::set_plain_renames_only(false);
    ASSERT_FALSE(landed);
    EXPECT_EQ(landed.error().message(), os_error_text(EISDIR));
    EXPECT_EQ(names(dir_ / "root"), std::vector<std::string>{"record"});
    EXPECT_EQ(names(dir_ / "root/record"), std::vector<std::string>{"inside"});
  }
}

}  // namespace
}  // namespace garvik::platform::fs
