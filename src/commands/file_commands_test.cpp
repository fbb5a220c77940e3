/*
 * Runs the file commands on real files, links and FIFOs and compares replies, error texts and what
 * is left on disk. The fixture supplies dir_, and its put and read helpers take names relative to
 * it. Commands are called directly with their argument structs, so trimming is covered by padding
 * paths and names with blanks. Longer sets of failure cases sit in tables of input and expected
 * text, run in one loop through error_of.
 */
#include "commands/file_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace garvik::commands {
namespace {

namespace json = platform::json;
namespace stdfs = std::filesystem;

// Gives the error's message, or for a success a marked text holding the reply as JSON, so an
// unexpected success fails the comparison and shows what came back.
template <class Reply>
std::string error_of(const std::expected<Reply, Error>& result) {
  return result ? "<no error: " + json::Codec<Reply>::to_value(*result).dump() + ">" : result.error().message();
}

// The listing as the page receives it.
std::expected<json::Value, Error> listing_of(std::string path) {
  auto entries = list_project_directory({std::move(path)});
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Encoding through the codec lets the tests check JSON keys and nulls, such as modifiedMs, and
  // not just the C++ fields.
  return json::Codec<std::vector<protocol::DirectoryEntry>>::to_value(*entries);
}

std::expected<std::string, Error> workspace_root(const platform::process::Environment& environment) {
  Services services(1, environment);
  return default_workspace_root({}, services);
}

// Sorted because directory_iterator gives no fixed order. Dot files are included, so a hidden
// temporary file left behind would show up.
std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().native());
  std::sort(names.begin(), names.end());
  return names;
}

class FileCommandsTest : public testing::TempDirTest {};

TEST(WorkspaceFolderName, FollowsTheNameRule) {
  // Each forbidden character becomes its own '-', with no merging: in the second case >, : and "
  // stand together and give three. In the first, trimming comes before dot removal, so the two
  // dots are at the end when they are dropped.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  My/Project: Alpha..  ", "My-Project- Alpha"},
      {"<a>:\"b\"/c\\d|e?f*", "-a---b--c-d-e-f-"},
      {"..", "workspace"},
      {".", "workspace"},
      {" \t\u3000 ", "workspace"},  // Unicode white space only
      {".hidden.name...", ".hidden.name"},
      {"a. .", "a. "},  // only trailing dots go, not the blank before them
      {"東京\x01", "東京\x01"},
  };
  for (const auto& [name, folder] : cases) EXPECT_EQ(workspace_folder_name(name), folder) << name;
}

TEST_F(FileCommandsTest, EnsureWorkspaceCreatesTheLayoutAndRewritesItsDescriptionOnEveryRun) {
  const stdfs::path root = dir_ / "new root";
  const stdfs::path workspace = root / "My-Project- Alpha";
  // Keys come in alphabetical order with two-space indents and no final newline. folder holds the
  // cleaned name, while name keeps the text as typed, only trimmed.
  const std::string expected_json =
      "{\n  \"exports\": \"exports\",\n  \"folder\": \"My-Project- Alpha\",\n  \"images\": \"images\",\n"
      "  \"metadata\": \"metadata\",\n  \"name\": \"My/Project: Alpha..\",\n  \"processed\": \"processed\",\n"
      "  \"schemaVersion\": 1,\n  \"thumbnails\": \"thumbnails\"\n}";

  auto first = ensure_workspace({" " + root.native() + " ", "  My/Project: Alpha..  "});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, json::Value(workspace.native()));
  EXPECT_EQ(names_in(workspace), (std::vector<std::string>{"exports", "images", "metadata", "processed",
                                                            "thumbnails", "workspace.json"}));
  EXPECT_EQ(read("new root/My-Project- Alpha/workspace.json"), expected_json);

  // A second run keeps what the workspace holds and restores its description.
  put("new root/My-Project- Alpha/images/kept.jpg", "jpeg");
  put("new root/My-Project- Alpha/workspace.json", "{}");
  auto second = ensure_workspace({root.native(), "My/Project: Alpha.."});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read("new root/My-Project- Alpha/workspace.json"), expected_json);
  EXPECT_EQ(read("new root/My-Project- Alpha/images/kept.jpg"), "jpeg");
  EXPECT_EQ(names_in(workspace).size(), 6u);  // no temporary file left beside workspace.json

  // Trimming leaves "..", dropping the dots leaves nothing, and the fallback name applies, so the
  // result stays under root instead of naming its parent.
  auto dots = ensure_workspace({root.native(), " .. "});
  ASSERT_TRUE(dots);
  EXPECT_EQ(*dots, json::Value((root / "workspace").native()));
  EXPECT_TRUE(stdfs::is_directory(root / "workspace" / "exports"));
}

TEST_F(FileCommandsTest, EnsureWorkspaceFailures) {
  put("plain.txt", "x");
  EXPECT_EQ(error_of(ensure_workspace({" \t ", "name"})), "Workspace root is required.");
  EXPECT_EQ(error_of(ensure_workspace({(dir_ / "plain.txt").native(), "name"})), "Not a directory (os error 20)");
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and hold just "a".
  EXPECT_EQ(error_of(ensure_workspace({dir_.native(), std::string("a\0b", 3)})), "Path contains a NUL character");
}

TEST_F(FileCommandsTest, WriteTextFileReplacesTheWholeFileByteForByte) {
  const stdfs::path target = dir_ / "notes.txt";
  put("notes.txt", "an older and much longer text that must not survive in part");
  // CRLF, a tab, an em space (U+2003) and outer blanks would show a change if the contents were
  // trimmed or had their line ends converted; only the path may be trimmed.
  const std::string contents = "  first line\r\n\tsecond \xe2\x80\x83line\n\n  ";
  auto written = write_text_file({"  " + target.native() + "\n", contents});
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, json::Value(nullptr));
  EXPECT_EQ(read("notes.txt"), contents);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"notes.txt"});

  ASSERT_TRUE(write_text_file({(dir_ / "fresh.txt").native(), ""}));
  EXPECT_EQ(read("fresh.txt"), "");
}

TEST_F(FileCommandsTest, WriteTextFileThroughALinkUpdatesTheFileAndKeepsTheLink) {
  put("real/profile.json", "old");
  stdfs::create_symlink("real/profile.json", dir_ / "profile.json");
  // The link's text is relative, so it is resolved from the link's folder, not the working folder.
  // lstat on dir_/real/not-yet.json then gives ENOENT, which ends the link walk and makes that
  // path the one to create.
  stdfs::create_symlink("real/not-yet.json", dir_ / "dangling.json");

  ASSERT_TRUE(write_text_file({(dir_ / "profile.json").native(), "new"}));
  ASSERT_TRUE(write_text_file({(dir_ / "dangling.json").native(), "created"}));
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "profile.json"));
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "dangling.json"));
  EXPECT_EQ(read("real/profile.json"), "new");
  EXPECT_EQ(read("real/not-yet.json"), "created");
}

TEST_F(FileCommandsTest, WriteTextFileSavesInPlaceWhereNoNewFileMayBeCreated) {
  // Root passes the access check whatever the mode bits say, so the in-place branch would not be
  // reached.
  if (::geteuid() == 0) GTEST_SKIP() << "root creates files in read-only folders";
  put("locked/shared.txt", "old");
  // Mode 0555 takes away the right to create files in the folder, while shared.txt itself stays
  // writable. Both conditions together send replace_file to write_file instead of the atomic save.
  ASSERT_EQ(::chmod((dir_ / "locked").c_str(), 0555), 0);
  // The result is kept and checked after the mode is restored, since a failing ASSERT returns at
  // once and would leave the folder read-only.
  auto written = write_text_file({(dir_ / "locked" / "shared.txt").native(), "new"});
  ::chmod((dir_ / "locked").c_str(), 0755);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(read("locked/shared.txt"), "new");
}

TEST_F(FileCommandsTest, WriteTextFileFailures) {
  put("plain.txt", "x");
  stdfs::create_directories(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // The parent is checked before the target. "folder/" has dir_ as its parent, because a trailing
  // separator does not count, so it is refused only later, as a directory; plain.txt/x.txt stops
  // at the parent check, since plain.txt is a file. The no-break space U+00A0 is trimmed as white
  // space.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Path is empty."},
      {" \u00a0\t", "Path is empty."},
      {"/", "Output path has no parent directory."},
      // A bare name has no folder: the refusal says so instead of ending at the colon.
      {" notes.txt ", R"(Output directory does not exist: no folder in "notes.txt"; give the full path on the server)"},
      {(dir_ / "missing" / "x.txt").native(), "Output directory does not exist: " + (dir_ / "missing").native()},
      // A relative folder is named as the server resolves it, not as the page's user cannot place it.
      {"no-such-folder/x.txt", "Output directory does not exist: " + (stdfs::current_path() / "no-such-folder").native()},
      {(dir_ / "plain.txt" / "x.txt").native(), "Output directory does not exist: " + (dir_ / "plain.txt").native()},
      {(dir_ / "folder").native(), "Is a directory (os error 21)"},
      {(dir_ / "folder").native() + "/", "Is a directory (os error 21)"},
      // Never written into (it could block) nor replaced by a regular file.
      {(dir_ / "fifo").native(), "Not a regular file"},
      {std::string("a\0b", 3), "Path contains a NUL character"},
  };
  for (const auto& [path, error] : cases) EXPECT_EQ(error_of(write_text_file({path, "text"})), error) << path;
  EXPECT_EQ(read("plain.txt"), "x");
  EXPECT_TRUE(stdfs::is_fifo(dir_ / "fifo"));
}

TEST_F(FileCommandsTest, ReadTextFile) {
  put("hello.txt", "  héllo\n");
  put("bad.txt", "ok\xff");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  {
    // Sparse: one byte over the cap without writing 16 MiB.
    auto big = put("big.txt", "");
    stdfs::resize_file(big, max_text_file_bytes + 1);
  }
  EXPECT_EQ(*read_text_file({" " + (dir_ / "hello.txt").native() + " "}), json::Value("  héllo\n"));
  const std::pair<std::string, std::string> cases[] = {
      {"\t ", "Path is empty."},
      {dir_.native(), "Is a directory (os error 21)"},
      {(dir_ / "bad.txt").native(), "stream did not contain valid UTF-8"},
      {(dir_ / "gone.txt").native(), "No such file or directory (os error 2)"},
      {(dir_ / "fifo").native(), "Not a regular file"},  // answered at once, without a writer
      {(dir_ / "big.txt").native(), "File is too large to open here (over 16 MiB)."},
      {std::string("a\0b", 3), "Path contains a NUL character"},
  };
  for (const auto& [path, error] : cases) EXPECT_EQ(error_of(read_text_file({path})), error) << path;
}

TEST_F(FileCommandsTest, ListProjectDirectoryDescribesEntriesWithoutFollowingLinks) {
  put("a.txt", "12345");
  put(".hidden", "");
  put("sub/inner.txt", "x");
  put("old.txt", "");
  put("bad\xff.txt", "");
  stdfs::create_symlink("sub", dir_ / "link");
  // The first element is the access time, left as it is by UTIME_OMIT; the second is the
  // modification time. 1700000000 s * 1000 plus 123456789 ns / 1000000 gives 1700000000123, the
  // fraction cut off.
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "a.txt").c_str(), times, 0), 0);
  // Five seconds before 1970: describe_entry leaves modified_ms unset for negative seconds, so the
  // reply shows null rather than a huge unsigned number.
  const timespec before_1970[2] = {{0, UTIME_OMIT}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "old.txt").c_str(), before_1970, 0), 0);

  auto listing = listing_of("  " + dir_.native() + "  ");
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_TRUE(listing->is_array());
  std::map<std::string, json::Value> by_name;
  for (const auto& entry : *listing) by_name[entry.at("name").get<std::string>()] = entry;
  // a.txt, .hidden, sub, old.txt, the badly encoded name and link make six; inner.txt does not
  // count because the listing does not descend.
  ASSERT_EQ(by_name.size(), 6u);

  EXPECT_EQ(by_name["a.txt"], json::Value({{"name", "a.txt"},
                                           {"path", (dir_ / "a.txt").native()},
                                           {"kind", "file"},
                                           {"size", 5},
                                           {"modifiedMs", 1700000000123}}));
  EXPECT_EQ(by_name["sub"].at("kind"), "directory");
  EXPECT_EQ(by_name[".hidden"].at("size"), 0);
  EXPECT_TRUE(by_name["old.txt"].at("modifiedMs").is_null());
  // The link's own facts: a "file" whose size is the length of the text it holds.
  EXPECT_EQ(by_name["link"].at("kind"), "file");
  EXPECT_EQ(by_name["link"].at("size"), 3);
  // The byte 0xff is replaced by U+FFFD (ef bf bd) in both name and path, since JSON text must be
  // valid UTF-8.
  EXPECT_EQ(by_name["bad\xef\xbf\xbd.txt"].at("path"), (dir_ / "bad\xef\xbf\xbd.txt").native());

  stdfs::create_directories(dir_ / "empty");
  EXPECT_EQ(*listing_of((dir_ / "empty").native()), json::Value::array());
  // A link to a folder as the listing path is followed.
  EXPECT_EQ(listing_of((dir_ / "link").native())->size(), 1u);
}

TEST_F(FileCommandsTest, ListProjectDirectoryFailures) {
  put("a.txt", "x");
  // A regular file and a missing path give the same text, because is_folder answers false for
  // both. The NUL is found before the folder is looked up.
  const std::pair<std::string, std::string> cases[] = {
      {" ", "Path is empty."},
      {" " + (dir_ / "a.txt").native() + " ", "Directory does not exist: " + (dir_ / "a.txt").native()},
      {(dir_ / "missing").native(), "Directory does not exist: " + (dir_ / "missing").native()},
      {dir_.native() + std::string("\0x", 2), "Path contains a NUL character"},
  };
  for (const auto& [path, error] : cases) EXPECT_EQ(error_of(listing_of(path)), error) << path;
}

TEST_F(FileCommandsTest, DefaultWorkspaceRootPrefersDocumentsOverHome) {
  platform::process::FixedEnvironment environment{{"HOME", dir_.native()}};
  EXPECT_EQ(*workspace_root(environment), json::Value((dir_ / "Garvik").native()));
  // Until this file exists the documents lookup gives nothing and home is used. It is found under
  // HOME/.config, as XDG_CONFIG_HOME is not set, and $HOME in it takes the value from the same
  // environment.
  put(".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(*workspace_root(environment), json::Value((dir_ / "Dokumente" / "Garvik").native()));
  EXPECT_FALSE(stdfs::exists(dir_ / "Dokumente"));

  EXPECT_EQ(error_of(workspace_root(platform::process::FixedEnvironment{})),
            "No user directory is available for the default workspace.");
}

}  // namespace
}  // namespace garvik::commands
