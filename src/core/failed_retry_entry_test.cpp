/*
 * Pins how FailedRetryEntry is read from and written to JSON through its Record. One test feeds
 * single entries to the reader and compares the exact error text, position included; the other
 * writes a list and reads it back. Changing the order, names or defaults of the Record's fields
 * changes what these tests see.
 */
#include "core/failed_retry_entry.h"

#include <gtest/gtest.h>

namespace garvik::core {
namespace {

namespace json = platform::json;

TEST(FailedRetryEntryText, ReaderRulesAndTexts) {
  // Arrays fill fields by position. An empty one reports length 1, not 0, because provider at
  // index 0 has a default and panoid at index 1 is the first field that cannot be filled.
  struct Case {
    std::string_view text, result;
  } cases[] = {
      {R"({"panoid":"p","category":"tile_error","stage":"tiles","message":"m","attempts":1})", "ok"},
      {R"(["mapillary","p","c","s","m",2])", "ok"},
      {R"({"panoid":"p","category":"c","stage":"s","message":"m"})", "missing field `attempts` at line 1 column 55"},
      {R"(["google"])", "invalid length 1, expected struct FailedRetryEntry with 6 elements at line 1 column 10"},
      {R"([])", "invalid length 1, expected struct FailedRetryEntry with 6 elements at line 1 column 2"},
      {R"({"panoid":"p","message":null})", "invalid type: null, expected a string at line 1 column 28"},
      {R"({"attempts":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 15"},
      {R"({"attempts":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {R"({"panoid":"p","panoid":"q"})", "duplicate field `panoid` at line 1 column 24"},
      {R"(3)", "invalid type: integer `3`, expected struct FailedRetryEntry at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<FailedRetryEntry>(c.text);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.result) << c.text;
  }
  // The absent provider becomes "google", and the unknown key "other" is skipped with its array
  // value.
  auto defaulted = json::read_text<FailedRetryEntry>(
      R"({"panoid":"p","category":"c","stage":"s","message":"m","attempts":3,"other":[1]})");
  EXPECT_EQ(*defaulted, (FailedRetryEntry{"google", "p", "c", "s", "m", 3}));
}

TEST(FailedRetryEntryText, FileIsAPrettyArrayThatReadsBack) {
  std::vector<FailedRetryEntry> entries{{"google", "p1", "tile_error", "tiles", "HTTP 500", 1},
                                        {"google", "p2", "no_metadata", "metadata", "", 1}};
  json::Writer writer(json::Layout::pretty);
  writer.begin_array();
  for (const auto& e : entries) json::write(writer, e);
  writer.end_array();
  // Only the first entry's layout and key order are compared here; the read-back below covers the
  // second, with its empty message.
  EXPECT_TRUE(writer.text().starts_with(
            "[\n  {\n    \"provider\": \"google\",\n    \"panoid\": \"p1\",\n    \"category\": \"tile_error\",\n"
            "    \"stage\": \"tiles\",\n    \"message\": \"HTTP 500\",\n    \"attempts\": 1\n  },"));
  EXPECT_EQ(*json::read_text<std::vector<FailedRetryEntry>>(writer.text()), entries);
}

}  // namespace
}  // namespace garvik::core
