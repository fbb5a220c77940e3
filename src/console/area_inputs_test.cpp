/*
 * Checks the parsing of bounds text, polygon files and density words, including the exact wording
 * of most errors. The larger tests are tables whose expected value is a variant: points mean
 * success, a string means failure with that message. File cases run in a fixture that writes each
 * content into a temporary directory of its own and removes it afterwards.
 */
#include "console/area_inputs.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace garvik::console {
namespace {

namespace fs = std::filesystem;

using Points = std::vector<AreaPoint>;

// Covers closing an open ring, leaving a closed one alone, spaces, a trailing semicolon, an
// ignored third field and negative numbers. The case "1,2;;x,4;5,6" expects point 2, which fixes
// that empty pieces count towards the index though not towards the three points needed.
TEST(ParseBounds, TextForms) {
  const Points closed{{1, 2}, {3, 4}, {5, 6}, {1, 2}};
  struct Case {
    std::string text;
    std::variant<Points, std::string> expected;
  };
  const Case cases[] = {
      {"1,2;3,4;5,6", closed},
      {"1,2;3,4;1,2", Points{{1, 2}, {3, 4}, {1, 2}}},
      {" 1 , 2 ; 3 , 4 ; 5 , 6 ;", closed},
      {"1,2,9;3,4;5,6", closed},
      {"-33.86,151.20;-33.87,151.21;-33.88,151.20", Points{{-33.86, 151.2}, {-33.87, 151.21}, {-33.88, 151.2},
                                                          {-33.86, 151.2}}},
      {"1,2;;x,4;5,6", "invalid latitude in bounds point 2"},
      {"1;3,4;5,6", "invalid bounds point 0"},
      {"1,;3,4;5,6", "invalid longitude in bounds point 0"},
      {"1,2;3,4", "area bounds require at least three points"},
      {"1,2;3,4;1,2", Points{{1, 2}, {3, 4}, {1, 2}}},
      {"1,2;;3,4", "area bounds require at least three points"},
      // Non-finite numbers parse in the decimal syntax but would make a nonsense polygon.
      {"inf,2;3,4;5,6", "invalid latitude in bounds point 0"},
      {"1,2;3,nan;5,6", "invalid longitude in bounds point 1"},
      {"1,2;3,4;5,1e999", "invalid longitude in bounds point 2"},
  };
  // ASSERT leaves the test when the outcome is of the wrong kind, since the lines after it read
  // the value or the error. The streamed error() is only evaluated when the assertion fails.
  for (const auto& c : cases) {
    auto got = parse_bounds(c.text, std::nullopt);
    if (const auto* points = std::get_if<Points>(&c.expected)) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *points) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.expected)) << c.text;
    }
  }
  // With neither source given the message must name both options.
  auto none = parse_bounds(std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), R"(area requires --bounds "lat,lng;lat,lng;..." or --bounds-file FILE)");
}

// GoogleTest creates a new fixture object for each test, so the directory and the file counter
// start afresh every time.
class PolygonFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running at the same time out of each other's
    // directory; removing it first clears leftovers from an earlier run with the same name.
    dir_ = fs::temp_directory_path() / ("garvik-area-inputs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& content) {
    // The counter gives each call a new file name, so one test can write several files.
    const fs::path path = dir_ / ("f" + std::to_string(count_++) + ".json");
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // and closed before the path is handed out.
    std::ofstream(path) << content;
    return path.native();
  }
  fs::path dir_;
  int count_ = 0;
};

TEST_F(PolygonFile, Shapes) {
  struct Case {
    std::string content;
    std::variant<Points, std::string> expected;
  };
  // Fixes the precedence of the shapes: boundsCoordinates wins over coordinates unless it is
  // empty. Only the first ring is read, non-positions in it are skipped, and a geometry nested in
  // a Feature is not searched for. A quoted number such as "50" is not converted.
  const Case cases[] = {
      {R"([{"lat":1,"lng":2},{"lat":3.5,"lng":4}])", Points{{1, 2}, {3.5, 4}}},
      {R"({"boundsCoordinates":[{"lat":1,"lng":2}],"coordinates":[[[9,9]]]})", Points{{1, 2}}},
      {R"({"boundsCoordinates":[],"coordinates":[[[10,50],[11,50],[11,51],[10,50]]]})",
       Points{{50, 10}, {50, 11}, {51, 11}, {50, 10}}},
      {R"({"coordinates":[[[10,50],"x",[7],[11,50,3]],[[0,0]]]})", Points{{50, 10}, {50, 11}}},
      {R"({"coordinates":[[]]})", Points{}},
      {R"({"boundsCoordinates":[]})", "bounds file has no recognized polygon shape"},
      {R"({"type":"Feature","geometry":{"coordinates":[[[1,2]]]}})", "bounds file has no recognized polygon shape"},
      // A point the file does not really give is refused instead of becoming (0, 0).
      {R"([{"lat":"50","lng":2}])", "invalid latitude in bounds point 0"},
      {R"([{"lat":1,"lng":2},{"lat":1}])", "invalid longitude in bounds point 1"},
      {R"([{"lat":1,"lng":2},[1,2]])", "invalid latitude in bounds point 1"},
      {R"({"coordinates":[[[10,50],[null,50]]]})", "invalid longitude in bounds point 1"},
  };
  for (const auto& c : cases) {
    auto got = read_polygon_file(file(c.content));
    if (const auto* points = std::get_if<Points>(&c.expected)) {
      ASSERT_TRUE(got) << c.content << ": " << got.error().message();
      EXPECT_EQ(*got, *points) << c.content;
    } else {
      ASSERT_FALSE(got) << c.content;
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.expected)) << c.content;
    }
  }
}

TEST_F(PolygonFile, ReadAndParseFailures) {
  auto missing = read_polygon_file((dir_ / "missing.json").native());
  ASSERT_FALSE(missing);
  // The read error is passed on without a prefix, so this is the system's text for error 2.
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  auto broken = read_polygon_file(file("[1,"));
  ASSERT_FALSE(broken);
  // Only the prefix is compared, because the rest of the message comes from the JSON parser.
  EXPECT_TRUE(broken.error().message().starts_with("bounds file is not valid JSON: ")) << broken.error().message();
}

TEST_F(PolygonFile, FileWinsOverTextAndIsClosed) {
  // The text would fail as an invalid latitude if it were parsed, so success shows it is ignored.
  // The file holds three points and the fourth is the closing one added by parse_bounds.
  auto got = parse_bounds("not even read", file(R"([{"lat":1,"lng":2},{"lat":3,"lng":4},{"lat":5,"lng":6}])"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Points{{1, 2}, {3, 4}, {5, 6}, {1, 2}}));
}

TEST(ParseDensity, WordsAndRefusals) {
  EXPECT_EQ(parse_density("sparse"), 100.0);
  EXPECT_EQ(parse_density("  medium "), 463.0);
  EXPECT_EQ(parse_density("dense"), 1000.0);
  // Spaces are trimmed but the case still has to match, and the message shows the trimmed word.
  auto wrong = parse_density(" Medium ");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "density must be sparse|medium|dense, got Medium");
}

}  // namespace
}  // namespace garvik::console
