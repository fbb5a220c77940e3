/*
 * Pins the JSON formats of the area exports in both directions. The reading tests feed object,
 * array and malformed input through json::read and compare either "ok" or the exact error message,
 * so a change in wording fails them too. The document tests share one sample: one compares its
 * pretty text in full, the other the compact, key-sorted form of the blocks that go into GeoJSON.
 */
#include "protocol/area_export_records.h"

#include <gtest/gtest.h>

namespace garvik::protocol {
namespace {

using json::Value;

// The latitude is written as an integer and the date keys are missing, so accepting this row also
// shows that 1 is read as a double and that dates may be left out.
constexpr std::string_view row = R"({"panoId":"p","lat":1,"lng":2.5,"source":"area-metadata","status":"success","message":""})";

// The one-element array is reported as length 2, not 1: the destination falls back to its default
// in second place, and only the rows in third place are found missing. The year 2021.0 is refused
// because an integer field does not take a floating point number, even a whole one.
TEST(AreaExportRequestReading, SelectionRequestAndRows) {
  auto read = [](std::string_view text) {
    auto r = json::read<AreaSelectionExportRequest>(Value::parse(text));
    return r ? "ok" : r.error().message();
  };
  // An owned copy, because a string literal and a string_view cannot be joined with +.
  std::string r(row);
  // json owns its text, since the first entry is joined at run time and a view would be left
  // pointing into a destroyed temporary.
  struct Case {
    std::string json;
    std::string_view result;
  } cases[] = {
      {R"({"outputPath":"/a/area.json","rows":[)" + r + "]}", "ok"},
      {R"({"outputPath":"/a/area.json","destinationPath":null,"rows":[]})", "ok"},
      {R"(["/a/area.json",null,[["p",1,2,null,null,null,"s","success",""]]])", "ok"},
      // the destination may be left off only with the rows, which are required
      {R"(["/a/area.json"])", "invalid length 2, expected struct AreaSelectionExportRequest with 3 elements"},
      {R"({"outputPath":"/a/area.json"})", "missing field `rows`"},
      {R"({"outputPath":"o","rows":[{"panoId":"p","lat":1,"lng":2,"source":"s","status":"success"}]})",
       "missing field `message`"},
      {R"({"outputPath":"o","rows":[{"panoId":"p","lat":1,"lng":2,"year":2021.0,"source":"s","status":"x",)"
       R"("message":""}]})",
       "invalid type: floating point `2021.0`, expected i64"},
      {R"({"outputPath":"o","rows":[["p",1,2,null,null,null,"s","success"]]})",
       "invalid length 8, expected struct AreaSelectionExportRow with 9 elements"},
      {R"({"outputPath":"o","rows":[["p",1,2,2021,1,2,"s","success","",0]]})",
       "invalid length 10, expected fewer elements in array"},
      {R"({"outputPath":"o","rows":[7]})", "invalid type: integer `7`, expected struct AreaSelectionExportRow"},
      {"null", "invalid type: null, expected struct AreaSelectionExportRequest"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.json), c.result) << c.json;

  // Mixes the forms in one list: an object without dates, a nine-element array with a null month,
  // and an object with an explicit null year. Each row is read by its own form.
  auto parsed = json::read<AreaSelectionExportRequest>(Value::parse(
      R"({"outputPath":"o","rows":[)" + r +
      R"(,["q",-1,-2,2021,null,-3,"s","error","boom"],{"panoId":"z","lat":0,"lng":0,"year":null,"source":"",)"
      R"("status":"","message":""}]})"));
  // These two checks must stop the test on failure, because the lines after them dereference the
  // result and index three rows.
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->rows.size(), 3u);
  EXPECT_EQ(parsed->destination_path, std::nullopt);
  EXPECT_EQ(parsed->rows[0], (AreaSelectionExportRow{"p", 1, 2.5, {}, {}, {}, "area-metadata", "success", ""}));
  EXPECT_EQ(parsed->rows[1], (AreaSelectionExportRow{"q", -1, -2, 2021, {}, -3, "s", "error", "boom"}));
  EXPECT_EQ(parsed->rows[2].year, std::nullopt);
}

// The destination is the last field here, so the one-element array passes, unlike in the selection
// request. A missing key, a null and a left-off element all give nullopt.
TEST(AreaExportRequestReading, RetryExportRequest) {
  struct Case {
    std::string_view json, result;
    std::optional<std::string> destination;
  } cases[] = {
      {R"({"outputPath":"/a/area.json"})", "ok", std::nullopt},
      {R"({"outputPath":"/a/area.json","destinationDir":null})", "ok", std::nullopt},
      {R"({"outputPath":"/a/area.json","destinationDir":"/out"})", "ok", "/out"},
      {R"(["/a/area.json"])", "ok", std::nullopt},
      {R"(["/a/area.json","/out"])", "ok", "/out"},
      {R"({"destinationDir":"/out"})", "missing field `outputPath`", std::nullopt},
      {"[]", "invalid length 0, expected struct AreaRetryExportRequest with 2 elements", std::nullopt},
      {R"(["a","b","c"])", "invalid length 3, expected fewer elements in array", std::nullopt},
      {R"({"outputPath":"a","destinationDir":1})", "invalid type: integer `1`, expected a string", std::nullopt},
      {R"("a")", "invalid type: string \"a\", expected struct AreaRetryExportRequest", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = json::read<AreaRetryExportRequest>(Value::parse(c.json));
    EXPECT_EQ(r ? "ok" : r.error().message(), c.result) << c.json;
    // A failed read holds no record, so the destination column is compared only for the accepted
    // cases.
    if (r) {
      EXPECT_EQ(r->destination_dir, c.destination) << c.json;
    }
  }
}

// The summary is filled by hand to agree with the single candidate, as nothing computes it. The
// map entries for "probes-failed" and "high" already exist with 0, so setting them to 1 leaves the
// other zeros in place. Version, type and criteria keep their defaults, which the expected text
// then pins as well.
AreaRetryCandidateExport sample_document() {
  AreaRetryCandidateExport document;
  document.generated_at_millis = 1700000000123;
  document.source = {"area-metadata-20240101-000000.json", 1, 1, "gap-v2", "heuristic"};
  document.source_context = Value::parse(R"({"strategy":"grid","bounds":{"south":1,"north":2}})");
  document.summary.count = 1;
  document.summary.by_category["probes-failed"] = 1;
  document.summary.by_confidence["high"] = 1;
  document.summary.planned_probes = 4;
  document.summary.failed_probes = 4;
  // The bounds run south, west, north, east, so the centre is the midpoint of 1 to 1.5 and of 2 to
  // 2.5. The last braces are planned, checked, failed and unprocessed probes.
  document.candidates = {{"r0c1", 0, 1, {1, 2, 1.5, 2.5}, {1.25, 2.25}, "probes-failed", "high", 0.9,
                          {"all-failed"}, true, {4, 0, 4, 0}}};
  return document;
}

// Two orders meet in this text: record keys as declared, and keys of maps and free values sorted,
// so "bounds" precedes "strategy" although it was parsed second. Number types show too: the south
// bound of the cell is a double and prints as 1.0, while the one in sourceContext was parsed as an
// integer and stays 1.
TEST(RetryCandidateDocument, PrettyTextInDeclaredOrderWithSortedMaps) {
  EXPECT_EQ(write_area_retry_candidate_export_text(sample_document()),
            R"({
  "schemaVersion": 1,
  "exportVersion": "p6.3-retry-candidates-v1",
  "type": "area-retry-candidates",
  "generatedAtMillis": 1700000000123,
  "source": {
    "resultFile": "area-metadata-20240101-000000.json",
    "coverageQaSchemaVersion": 1,
    "gapClassificationSchemaVersion": 1,
    "classifierVersion": "gap-v2",
    "confidenceModel": "heuristic"
  },
  "criteria": {
    "retryRecommended": true,
    "categories": [
      "no-probes-planned",
      "unprocessed",
      "probes-failed",
      "low-confidence-gap"
    ]
  },
  "sourceContext": {
    "bounds": {
      "north": 2,
      "south": 1
    },
    "strategy": "grid"
  },
  "summary": {
    "count": 1,
    "byCategory": {
      "low-confidence-gap": 0,
      "no-probes-planned": 0,
      "probes-failed": 1,
      "unprocessed": 0
    },
    "byConfidence": {
      "high": 1,
      "low": 0,
      "medium": 0
    },
    "plannedProbes": 4,
    "checkedProbes": 0,
    "failedProbes": 4,
    "unprocessedProbes": 0
  },
  "candidates": [
    {
      "cellId": "r0c1",
      "row": 0,
      "column": 1,
      "bounds": {
        "south": 1.0,
        "west": 2.0,
        "north": 1.5,
        "east": 2.5
      },
      "center": {
        "lat": 1.25,
        "lng": 2.25
      },
      "category": "probes-failed",
      "confidenceLevel": "high",
      "confidenceScore": 0.9,
      "reasonCodes": [
        "all-failed"
      ],
      "retryRecommended": true,
      "probeFacts": {
        "plannedProbes": 4,
        "checkedProbes": 0,
        "failedProbes": 4,
        "unprocessedProbes": 0
      }
    }
  ]
})");

  // Only the tail of a default document is compared, from the null context onwards. It shows that
  // zero counts are written out and that an empty list closes as [] on one line.
  AreaRetryCandidateExport empty;
  std::string text = write_area_retry_candidate_export_text(empty);
  EXPECT_TRUE(text.ends_with("\"sourceContext\": null,\n  \"summary\": {\n    \"count\": 0,\n    \"byCategory\": {\n"
                             "      \"low-confidence-gap\": 0,\n      \"no-probes-planned\": 0,\n"
                             "      \"probes-failed\": 0,\n      \"unprocessed\": 0\n    },\n"
                             "    \"byConfidence\": {\n      \"high\": 0,\n      \"low\": 0,\n      \"medium\": 0\n"
                             "    },\n    \"plannedProbes\": 0,\n    \"checkedProbes\": 0,\n"
                             "    \"failedProbes\": 0,\n    \"unprocessedProbes\": 0\n  },\n  \"candidates\": []\n}"))
      << text;
}

// Turning a record into a value loses the declared order: resultFile is declared first but comes
// out last. Arrays are not sorted, so the categories stay in their declared order.
TEST(RetryCandidateDocument, GeoJsonBlocksAreSortedValues) {
  auto document = sample_document();
  EXPECT_EQ(json::write_compact(json::to_value(document.source)),
            R"({"classifierVersion":"gap-v2","confidenceModel":"heuristic","coverageQaSchemaVersion":1,)"
            R"("gapClassificationSchemaVersion":1,"resultFile":"area-metadata-20240101-000000.json"})");
  EXPECT_EQ(json::write_compact(json::to_value(document.criteria)),
            R"({"categories":["no-probes-planned","unprocessed","probes-failed","low-confidence-gap"],)"
            R"("retryRecommended":true})");
  EXPECT_EQ(json::write_compact(json::to_value(document.summary)),
            R"({"byCategory":{"low-confidence-gap":0,"no-probes-planned":0,"probes-failed":1,"unprocessed":0},)"
            R"("byConfidence":{"high":1,"low":0,"medium":0},"checkedProbes":0,"count":1,"failedProbes":4,)"
            R"("plannedProbes":4,"unprocessedProbes":0})");
  EXPECT_EQ(json::write_compact(json::to_value(document.candidates[0].probe_facts)),
            R"({"checkedProbes":0,"failedProbes":4,"plannedProbes":4,"unprocessedProbes":0})");
}

}  // namespace
}  // namespace garvik::protocol
