/*
 * Pins down the JSON contract of the dataset records from both ends. The request tests feed JSON
 * text through json::read and compare either the stored values or the exact error text, in object
 * and in array form. The reply test builds records in memory and checks the keys, the nulls and
 * the two key orders that writing can give. Because messages are compared word for word, renaming
 * a record or a key, or reordering a table, shows up here.
 */
#include "protocol/dataset_records.h"

#include <gtest/gtest.h>

namespace garvik::protocol {
namespace {

using json::Value;

// A complete, valid filter that cases splice into larger requests, so that a failure there comes
// from the outer members.
constexpr std::string_view filter = R"({"query":"","status":"all","depthMapStatus":"","missingOnly":false})";

// Flattens a read into one string, "ok" or the error message, so success and failure cases fit in
// the same table. The reader is a template argument, which is why calls inside EXPECT_EQ need an
// extra pair of parentheses: the macro would otherwise split at the comma.
template <class T, auto Read>
std::string result(std::string_view text) {
  auto r = Read(Value::parse(text));
  return r ? "ok" : r.error().message();
}

TEST(DatasetRequestReading, BrowseRequestAndFilter) {
  // Adds the outer braces, so each case lists only the members that matter to it.
  auto browse = [](std::string_view members) {
    return result<DatasetBrowseRequest, json::read<DatasetBrowseRequest>>("{" + std::string(members) + "}");
  };
  std::string f(filter);
  // The first case shows two tolerances at once: an unknown member "x" is ignored, and 0 for both
  // page numbers is accepted, since range limits are not the reader's job. The second passes the
  // filter as an array inside an object, so the two forms can be mixed.
  struct Case {
    std::string members;
    std::string_view result;
  } cases[] = {
      {R"("manifestPath":"/o/download_manifest.csv","filter":)" + f + R"(,"page":0,"pageSize":0,"x":null)", "ok"},
      {R"("manifestPath":"m","filter":["q","failed","saved",true],"page":1,"pageSize":50)", "ok"},
      {R"("manifestPath":"m","filter":)" + f + R"(,"page":1)", "missing field `pageSize`"},
      // a wrong value is reported before the missing manifestPath
      {R"("filter":)" + f + R"(,"page":2.0,"pageSize":1)", "invalid type: floating point `2.0`, expected usize"},
      {R"("manifestPath":"m","filter":)" + f + R"(,"page":-1,"pageSize":1)",
       "invalid value: integer `-1`, expected usize"},
      {R"("manifestPath":"m","filter":)" + f + R"(,"page":"1","pageSize":1)",
       "invalid type: string \"1\", expected usize"},
      // the inner record's text, with no hint of the outer key
      {R"("manifestPath":"m","filter":{"query":"","status":"","depthMapStatus":""},"page":1,"pageSize":1)",
       "missing field `missingOnly`"},
      {R"("manifestPath":"m","filter":null,"page":1,"pageSize":1)", "invalid type: null, expected struct DatasetFilter"},
      {R"("manifestPath":"m","filter":[],"page":1,"pageSize":1)",
       "invalid length 0, expected struct DatasetFilter with 4 elements"},
      {R"("manifestPath":"m","filter":["a","b"],"page":1,"pageSize":1)",
       "invalid length 2, expected struct DatasetFilter with 4 elements"},
  };
  // The members are printed on failure, because the cases share one assertion and the line number
  // alone would not tell them apart.
  for (const auto& c : cases) EXPECT_EQ(browse(c.members), c.result) << c.members;

  // Reads the filter on its own. There is no coercion: 0 and "true" are not booleans, and null is
  // not an empty string. An array of five fails with a different message from one that is too
  // short.
  struct FilterCase {
    std::string_view json, result;
  } filters[] = {
      {R"({"query":"","status":"","depthMapStatus":"","missingOnly":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"query":"","status":null,"depthMapStatus":"","missingOnly":false})", "invalid type: null, expected a string"},
      {R"({"query":"","status":"","depthMapStatus":"","missingOnly":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"(["a","b","c",false,1])", "invalid length 5, expected fewer elements in array"},
      {R"("all")", "invalid type: string \"all\", expected struct DatasetFilter"},
  };
  for (const auto& c : filters) EXPECT_EQ((result<DatasetFilter, json::read<DatasetFilter>>(c.json)), c.result);

  // Checks where positional values land, not just that reading succeeds: 3 must become page and 40
  // page_size.
  auto array = json::read<DatasetBrowseRequest>(Value::parse(R"(["m",["q","s","d",true],3,40])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (DatasetBrowseRequest{"m", {"q", "s", "d", true}, 3, 40}));
  // With three elements pageSize has no value, and as a required field it cannot be defaulted, so
  // the whole array is refused.
  EXPECT_EQ((result<DatasetBrowseRequest, json::read<DatasetBrowseRequest>>(R"(["m",["q","s","d",true],3])")),
            "invalid length 3, expected struct DatasetBrowseRequest with 4 elements");
}

TEST(DatasetRequestReading, SelectionExportDestinationIsOptional) {
  std::string f(filter);
  // Four spellings of the request: key absent, key null, array one element short, and array
  // complete. The first three must all give an empty optional.
  struct Case {
    std::string json;
    std::optional<std::string> destination;
  } cases[] = {
      {R"({"manifestPath":"m","filter":)" + f + "}", std::nullopt},
      {R"({"manifestPath":"m","filter":)" + f + R"(,"destinationPath":null})", std::nullopt},
      {R"(["m",)" + f + "]", std::nullopt},
      {R"(["m",)" + f + R"(,"/x/sel.csv"])", "/x/sel.csv"},
  };
  for (const auto& c : cases) {
    auto r = json::read<DatasetSelectionExportRequest>(Value::parse(c.json));
    // ASSERT stops the test here on a failed read, since the next line dereferences the result.
    ASSERT_TRUE(r) << c.json << ": " << r.error().message();
    EXPECT_EQ(r->destination_path, c.destination) << c.json;
  }
  // Optional does not mean unchecked: a destination of 3 is still a type error. An array of one
  // element is too short even though the third may be dropped, because the filter is required, and
  // the message counts all three fields.
  struct Failure {
    std::string json;
    std::string_view error;
  } failures[] = {
      {R"({"manifestPath":"m","filter":)" + f + R"(,"destinationPath":3})", "invalid type: integer `3`, expected a string"},
      {R"({"filter":)" + f + "}", "missing field `manifestPath`"},
      {R"(["m"])", "invalid length 1, expected struct DatasetSelectionExportRequest with 3 elements"},
      {"null", "invalid type: null, expected struct DatasetSelectionExportRequest"},
  };
  for (const auto& c : failures) {
    EXPECT_EQ((result<DatasetSelectionExportRequest, json::read<DatasetSelectionExportRequest>>(c.json)), c.error);
  }
}

TEST(DatasetReplyJson, EmptyDatasetAndRowKeys) {
  // Positional values: 0 total rows, 0 filtered rows, page 1, page size 25, page count 1, then
  // zero counters and no rows.
  DatasetBrowseResponse empty{"/o/download_manifest.csv", std::nullopt, "/o", 0, 0, 1, 25, 1, {}, {}};
  // Going through a Value sorts the keys, in the nested counts too, so "counts" comes first
  // although the table starts with manifestPath. The missing summary path appears as null.
  EXPECT_EQ(json::write_compact(json::to_value(empty)),
            R"({"counts":{"depthDisabled":0,"depthError":0,"depthMissing":0,"depthSaved":0,"existing":0,"failed":0,)"
            R"("missingFiles":0,"noMetadata":0,"noStreetview":0,"success":0},"filteredRows":0,)"
            R"("manifestPath":"/o/download_manifest.csv","outputDir":"/o","page":1,"pageCount":1,"pageSize":25,)"
            R"("rows":[],"runSummaryPath":null,"totalRows":0})");

  DatasetRow row;
  row.panoid = "p1";
  row.lon = "11.5";
  row.expected_width = 4096;
  // Zero is chosen on purpose, to prove that a set 0 is written as a number and not treated as
  // unset.
  row.file_size = 0;
  Value value = json::to_value(row);
  // Counts all keys of a mostly empty row; it must be raised when a field is added to the table.
  EXPECT_EQ(value.size(), 30u);
  EXPECT_EQ(value["expectedWidth"], 4096);
  EXPECT_EQ(value["fileSize"], 0);
  for (auto key : {"expectedHeight", "actualWidth", "actualHeight"}) EXPECT_TRUE(value.at(key).is_null()) << key;
  EXPECT_EQ(value["lon"], "11.5");
  // Guards the spelling of the longitude key against the "lng" form.
  EXPECT_FALSE(value.contains("lng"));
  // Declared order, as the table gives it, shows in the text form.
  std::string text = json::write_compact(row);
  // Here the record is written directly, without a Value in between, so the keys keep table order.
  // Only the start and end are compared, which is enough to catch sorting: a sorted row would
  // begin with "absolutePath".
  EXPECT_TRUE(text.starts_with(R"({"provider":"","sourceId":"","imageType":"","capturedAt":"","sequenceId":"",)"
                               R"("metadataPath":"","index":0,"panoid":"p1",)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("depthMapStatus":"","depthMapPath":"","depthMapExists":false,"error":""})")) << text;
}

}  // namespace
}  // namespace garvik::protocol
