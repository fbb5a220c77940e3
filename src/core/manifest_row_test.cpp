/*
 * Checks ManifestRow's CSV and JSON forms against fixed texts: the exact header, the quoting, the
 * values for absent columns, the wording of read errors and the column numbers. The tests that
 * start from a CSV text share read_manifest, which passes it through the csv reader and then
 * read_manifest_row, and keeps failures in sequence with the rows. The round trip and the JSON
 * test both start from sample_row, so a change to it reaches both.
 */
#include "core/manifest_row.h"

#include <gtest/gtest.h>

#include "core/job_config.h"

namespace garvik::core {
namespace {

namespace csv = platform::csv;

// Spelled out by hand, not built from the field table, so a renamed, added or moved column fails
// the test instead of changing both sides alike.
constexpr std::string_view header =
    "provider,source_id,captured_at,image_type,sequence_id,metadata_path,schemaVersion,panoid,status,stage,"
    "failure_stage,failure_category,lat,lon,year,month,heading,width,height,zoom,filename,depthMapStatus,"
    "depthMapPath,depthMapWidth,depthMapHeight,depthMapError,error\n";

ManifestRow sample_row() {
  ManifestRow row;
  row.provider = "google";
  row.source_id = row.panoid = "AF1QipNabc_-123";
  row.status = "success";
  row.stage = "done";
  row.lat = "22.543100";
  row.lon = "114.057900";
  row.year = "2023";
  row.month = "04";
  row.filename = "22.5431,114.0579_2023-04_AF1QipNabc_-123_d90_z3.jpg";
  row.depth_map_status = "disabled";
  // The quotes must be doubled when written, and the line break makes one record span two lines of
  // the file.
  row.error = "said \"no\"\nthen yes";
  return row;
}

// Reads every record of a manifest text: "ok" rows as rows, failures as their texts.
std::vector<std::variant<ManifestRow, std::string>> read_manifest(std::string_view text) {
  csv::Reader reader(text);
  auto headers = reader.headers();
  std::vector<std::variant<ManifestRow, std::string>> out;
  csv::Row record;
  while (true) {
    auto more = reader.next(record);
    // A record the reader rejects, such as one with a wrong field count, is kept as its message
    // and reading goes on. The loop ends only because the reader moves past a bad record.
    if (!more) {
      out.emplace_back(more.error().message());
      continue;
    }
    if (!*more) break;
    auto row = read_manifest_row(*headers, record);
    if (row) {
      out.emplace_back(*row);
    } else {
      out.emplace_back(row.error().message());
    }
  }
  return out;
}

TEST(ManifestCsv, WrittenRowsReadBackEqualWithQuotedTemplateValues) {
  std::string text;
  write_manifest_header(text);
  EXPECT_EQ(text, header);
  ManifestRow row = sample_row();
  ManifestRow templated = row;
  // The comma forces quotes around the cell; unquoted, it would split into two fields and shift
  // the columns after it.
  templated.filename = std::string(default_naming_template);  // holds a comma
  write_manifest_row(text, row);
  write_manifest_row(text, templated);
  EXPECT_NE(text.find(",\"{lat},{lon}_{year}-{month}_{panoid}_d{heading}_z{zoom}.jpg\","), std::string::npos);
  EXPECT_NE(text.find(",\"said \"\"no\"\"\nthen yes\"\n"), std::string::npos);
  auto rows = read_manifest(text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<ManifestRow>(rows[0]), row);
  EXPECT_EQ(std::get<ManifestRow>(rows[1]), templated);
}

TEST(ManifestCsv, ReadingByHeaderNames) {
  struct Case {
    std::string_view name, text;
    std::vector<std::string> results;  // per record: "provider|schemaVersion|panoid|status|filename" or an error
  } cases[] = {
      {"only three columns", "panoid,status,filename\nabcdefghij,success,a.jpg\n", {"google|0|abcdefghij|success|a.jpg"}},
      {"extra column ignored", "Panoid,panoid,note\nX,abcdefghij,hi\n", {"google|0|abcdefghij||"}},
      {"empty provider cell stays empty", "provider,panoid\n,abcdefghij\n", {"|0|abcdefghij||"}},
      {"schemaVersion forms",
       "schemaVersion,panoid\n+5,a\n0x10,b\n,c\nx,d\n4294967296,e\n1,f\n",
       {"google|5|a||", "google|16|b||",
        "CSV deserialize error: record 3 (line: 4, byte: 33): field 0: cannot parse integer from empty string",
        "CSV deserialize error: record 4 (line: 5, byte: 36): field 0: invalid digit found in string",
        "CSV deserialize error: record 5 (line: 6, byte: 40): field 0: number too large to fit in target type",
        "google|1|f||"}},
      {"repeated column fails every record",
       "panoid,status,panoid\na,success,b\nc,exists,d\n",
       {"CSV deserialize error: record 1 (line: 2, byte: 21): duplicate field `panoid`",
        "CSV deserialize error: record 2 (line: 3, byte: 33): duplicate field `panoid`"}},
      {"field count differs", "panoid,status\na,b,c\nd,e\n",
       {"CSV error: record 1 (line: 2, byte: 14): found record with 3 fields, but the previous record has 2 fields",
        "google|0|d|e|"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : read_manifest(c.text)) {
      if (auto* row = std::get_if<ManifestRow>(&r)) {
        got.push_back(row->provider + "|" + std::to_string(row->schema_version) + "|" + row->panoid + "|" +
                      row->status + "|" + row->filename);
      } else {
        got.push_back(std::get<std::string>(r));
      }
    }
    EXPECT_EQ(got, c.results) << c.name;
  }
}

TEST(ManifestCsv, WithoutHeaderFieldsGoByPosition) {
  csv::Row record{{"mapillary", "123"}, {}};
  auto row = read_manifest_row({}, record);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->provider, "mapillary");
  EXPECT_EQ(row->source_id, "123");
  // An absent column takes the table's 0, not the 1 a newly made ManifestRow starts with.
  EXPECT_EQ(row->schema_version, 0u);
  EXPECT_EQ(row->panoid, "");
}

TEST(ManifestJson, SameKeysInTableOrder) {
  std::string text = json::write_compact(sample_row());
  // 120 is the exact length of the two joined literals, so an id of another length in sample_row
  // needs a new number here.
  EXPECT_EQ(text.substr(0, 120),
            R"({"provider":"google","source_id":"AF1QipNabc_-123","captured_at":"","image_type":"","sequence_id":"",)"
            R"("metadata_path":"",)");
  EXPECT_NE(text.find(R"("schemaVersion":1,"panoid")"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("depthMapError":"","error":"said \"no\"\nthen yes"})"));
  EXPECT_EQ(manifest_row_column_index("provider"), 0u);
  EXPECT_EQ(manifest_row_column_index("error"), 26u);
  // Names are not trimmed: one trailing space is enough to miss the column.
  EXPECT_EQ(manifest_row_column_index("panoid "), std::nullopt);
}

}  // namespace
}  // namespace garvik::core
