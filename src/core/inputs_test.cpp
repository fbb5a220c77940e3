/*
 * Checks the id rule, the choice between JSON, CSV and line mode, and the loading of whole jobs
 * from real files. The first two run on tables of text held in memory. The InputFiles tests write
 * their inputs to a temporary folder, put the paths and any typed-in text into a JobConfig and
 * examine the summary or the error of load_panoid_inputs.
 */
#include "core/inputs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs/file.h"

namespace garvik::core {
namespace {

using Ids = std::vector<std::string>;

// Covers both sides of the limits: 9 characters fail, 128 pass, 129 fail. An ideographic space in
// front is trimmed, while an accented letter inside the text fails. That space is a separate
// literal because the A, b and C after it would otherwise be read as more hex digits of the
// escape.
TEST(PanoidRule, LengthCharactersAndDigits) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"  AbCdEfGh1Jk  ", true},
      {"123456789012", false},
      {"AbCdEfGhI", false},
      {"AbCdE.GhIjK", false},
      {std::string(129, 'a'), false},
      {std::string(128, 'a'), true},
      {"Ab_Cd-EfGhI", true},
      {"AbCdEfGhIjK\xc3\xa9", false},
      {"\xe3\x80\x80" "AbCdEfGhIjK", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_panoid(c.text), c.ok) << c.text;
}

// The invalid count shows which mode answered: JSON and CSV results report 0, so a 1 in the last
// two cases means line mode ran. In the five-line text "foo bar" and the "see" line make 2, while
// the comment line gives its id without being counted.
TEST(ExtractIds, ModesAndTheirFallbacks) {
  struct Case {
    std::string name, text;
    std::optional<std::string> extension;
    Ids ids;
    std::uint64_t invalid;
  } cases[] = {
      {"five-line txt", "# comment AbCdEfGhIjKL\nAbCdEfGhIjK\n\"XyZ_0123456\"\nfoo bar\nsee AbCdEfGhIjK2 here\n", "txt",
       {"AbCdEfGhIjKL", "AbCdEfGhIjK", "XyZ_0123456", "AbCdEfGhIjK2"}, 2},
      {"commas are not invalid", "AbCdEfGhIjK,12.5,40.1\r\n'QqQqQqQqQq'\n", std::nullopt,
       {"AbCdEfGhIjK", "QqQqQqQqQq"}, 0},
      {"csv id column", "lat, panoid ,lon\n1.0, AbCdEfGhIjK ,2\n3,bad,4\n5\n6,XyZ_0123456\n", "csv",
       {"AbCdEfGhIjK", "XyZ_0123456"}, 0},
      {"csv without id column goes to lines", "lat,name\n1,AbCdEfGhIjK\n", "CSV", {"AbCdEfGhIjK"}, 0},
      {"json unique list wins", R"({"uniquePanoIds":["AbCdEfGhIjK",5],"id":"ZzZzZzZzZzZ"})", "json",
       {"AbCdEfGhIjK"}, 0},
      {"json empty unique list is skipped", R"({"unique_pano_ids":[],"panoId":"ZzZzZzZzZzZ"})", std::nullopt,
       {"ZzZzZzZzZzZ"}, 0},
      {"json arrays and id keys", R"(["AbCdEfGhIjK",{"panoid":"QqQqQqQqQqQ","note":"RrRrRrRrRrR"}])", "txt",
       {"AbCdEfGhIjK", "QqQqQqQqQqQ"}, 0},
      {"json key order", R"({"b":{"id":"BbBbBbBbBbB"},"a":{"id":"AaAaAaAaAaA"}})", "json",
       {"AaAaAaAaAaA", "BbBbBbBbBbB"}, 0},
      {"json strings stored stripped", R"([" AbCdEfGhIjK "])", "json", {"AbCdEfGhIjK"}, 0},
      {"loose strings under other names go to line mode", R"({"note":["AbCdEfGhIjK"]})", "json", {"AbCdEfGhIjK"}, 1},
      {"broken json falls back to lines", "[AbCdEfGhIjK", "JSON", {"AbCdEfGhIjK"}, 1},
  };
  for (const auto& c : cases) {
    auto extracted = extract_panoids(c.text, c.extension);
    EXPECT_EQ(extracted.ids, c.ids) << c.name;
    EXPECT_EQ(extracted.invalid_count, c.invalid) << c.name;
  }
}

// Gives each test its own folder, named after the process and the test, so that tests running at
// the same time do not share files.
class InputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("garvik-inputs-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name, std::string_view contents) {
    auto path = dir_ / name;
    // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_TRUE(platform::fs::write_file(path, contents));
    return path.string();
  }
  std::filesystem::path dir_;
};

// The three sources hold 3 + 3 + 1 = 7 ids, of which 3 are distinct, leaving 4 duplicates. The
// order is that of the first file, though the second lists the ids differently.
TEST_F(InputFiles, MergesFilesAndInlineTextWithoutDuplicates) {
  JobConfig config;
  config.input_paths = {file("a.txt", "AbCdEfGhIjK\nBbCdEfGhIjK\nCbCdEfGhIjK\n"),
                        file("b.json", R"(["CbCdEfGhIjK","AbCdEfGhIjK","BbCdEfGhIjK"])")};
  config.inline_panoids = "BbCdEfGhIjK\nnot an id\n";
  auto summary = load_panoid_inputs(config);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->count, 3u);
  EXPECT_EQ(summary->duplicate_count, 4u);
  EXPECT_EQ(summary->invalid_count, 1u);
  EXPECT_EQ(summary->panoids, (Ids{"AbCdEfGhIjK", "BbCdEfGhIjK", "CbCdEfGhIjK"}));
  EXPECT_EQ(summary->sample, summary->panoids);

  std::string many;
  // Twenty distinct ids from Pano1000000 upwards, more than the sample of 8 holds; its last entry,
  // index 7, is therefore Pano1000007.
  for (int i = 0; i < 20; ++i) many += "Pano" + std::to_string(1000000 + i) + "\n";
  config.input_paths = {file("many.txt", many)};
  // Blank typed-in text must add neither ids nor invalid lines.
  config.inline_panoids = " \n\t";
  summary = load_panoid_inputs(config);
  EXPECT_EQ(summary->count, 20u);
  EXPECT_EQ(summary->sample.size(), 8u);
  EXPECT_EQ(summary->sample[7], "Pano1000007");
}

// The ignored lines are named where they stand: a file's by its name and line, typed-in ones by their line; long
// ones cut between characters, and no more than eight in all however many there are.
TEST_F(InputFiles, NamesTheFirstIgnoredLinesWithTheirPlace) {
  JobConfig config;
  std::string long_line(58, 'x');
  long_line += "\u00e9\u00e9";  // 62 bytes: cut before the second é
  config.input_paths = {file("ids.txt", "AbCdEfGhIjK\nhello there\n\n# a note\n" + long_line + "\n")};
  // Numbering starts again for typed-in text, and the ignored line is shown without its
  // surrounding blanks.
  config.inline_panoids = "BbCdEfGhIjK\n  oops  \nCbCdEfGhIjK";
  auto summary = load_panoid_inputs(config);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->invalid_count, 3u);
  EXPECT_EQ(summary->invalid_lines, (Ids{"ids.txt, line 2: hello there",
                                         "ids.txt, line 5: " + std::string(58, 'x') + "\u00e9\u2026", "line 2: oops"}));

  std::string many;
  // Numbers start at 0 but lines at 1, so the eighth and last line shown is "bad 7". All 12 are
  // still counted.
  for (int i = 0; i < 12; ++i) many += "bad " + std::to_string(i) + "\n";
  config.input_paths = {};
  config.inline_panoids = many;
  summary = load_panoid_inputs(config);
  EXPECT_EQ(summary->invalid_count, 12u);
  ASSERT_EQ(summary->invalid_lines.size(), 8u);
  EXPECT_EQ(summary->invalid_lines.back(), "line 8: bad 7");
}

TEST_F(InputFiles, AnUnreadableFileFailsWithItsPathAndCause) {
  JobConfig config;
  // The first file is readable, yet the missing second one must fail the whole load and not give a
  // partial list.
  config.input_paths = {file("ok.txt", "AbCdEfGhIjK"), (dir_ / "missing.txt").string()};
  auto missing = load_panoid_inputs(config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to read " + (dir_ / "missing.txt").string());
  EXPECT_EQ(missing.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});

  // A lone 0xe9 byte is é in Latin-1 but an unfinished sequence in UTF-8.
  config.input_paths = {file("latin1.txt", "AbCdEfGhIjK\xe9")};
  EXPECT_EQ(load_panoid_inputs(config).error().causes(), std::vector<std::string>{"stream did not contain valid UTF-8"});

  // Never a device, FIFO or folder, which could block or never end; never a path the system would cut at a NUL.
  const std::string fifo = (dir_ / "fifo").string();
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // This file must exist: if the path below were cut at its NUL, it would name this readable file
  // and the load would succeed.
  file("ids.txt", "AbCdEfGhIjK");
  const std::pair<std::string, std::string> unreadable[] = {
      {"/dev/zero", "Not a regular file"},
      {fifo, "Not a regular file"},
      {dir_.string(), "Is a directory (os error 21)"},
      {(dir_ / "ids.txt").string() + std::string(1, '\0') + ".json", "Path contains a NUL character"},
  };
  for (const auto& [path, cause] : unreadable) {
    config.input_paths = {path};
    auto refused = load_panoid_inputs(config);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().message(), "failed to read " + path);
    EXPECT_EQ(refused.error().causes(), std::vector<std::string>{cause}) << path;
  }
}

}  // namespace
}  // namespace garvik::core
