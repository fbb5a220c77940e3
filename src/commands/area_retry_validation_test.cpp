/*
 * Pins down how a saved area result becomes a retry export: the order and sums of the finished
 * document, the exact message for a broken input, and the settings copied from the job. Most tests
 * parse one JSON fixture afresh and edit that copy, so no state passes from one test to the next.
 * One test instead puts a second sample through both the retry reader and the metadata reader. The
 * expected numbers rest on the contents of those data files, so a change to the fixture means
 * going through the expectations again.
 */
#include "commands/area_retry_validation.h"

#include <gtest/gtest.h>

#include "commands/area_checks.h"
#include "platform/fs/file.h"

namespace garvik::commands {
namespace {

using json::Value;
using Pointer = Value::json_pointer;

// Parses the file again on each call, so a caller may edit the returned value without touching
// another test or loop turn.
Value fixture() {
  auto text = platform::fs::read_file(GARVIK_COMMANDS_TESTDATA "/area_retry_source.json");
  // ASSERT_TRUE returns without a value and cannot be used in a function that returns one. After a
  // failed read the text "null" is parsed below, so the missing content is not dereferenced.
  EXPECT_TRUE(text);
  return Value::parse(text ? *text : "null");
}

// Reduces a call to one comparable text. A broken input that is wrongly accepted then shows up as
// "ok" against the expected message.
std::string error_of(const Value& source) {
  auto document = parse_retry_candidate_source(source, "r.json", 1);
  return document ? "ok" : document.error().message();
}

TEST(ParseRetryCandidateSource, BuildsTheSortedDocumentWithItsSummary) {
  // The leading blank in the name and the negative time must both reach the document unchanged.
  auto document = parse_retry_candidate_source(fixture(), " area-metadata-1.json", -42);
  ASSERT_TRUE(document) << document.error().message();
  EXPECT_EQ(document->generated_at_millis, -42);
  EXPECT_EQ(document->source.result_file, " area-metadata-1.json");  // as found, untrimmed
  EXPECT_EQ(document->source.classifier_version, "gap-v2");
  EXPECT_EQ(document->source.confidence_model, "probe-ratio");

  // (2, 1, b), (1, 5, z), (2, 1, a) come out z, a, b.
  ASSERT_EQ(document->candidates.size(), 3u);
  // std::tie yields a tuple of references, so the three names stand for the candidates themselves
  // and not for copies. The size check has to come first, since indexing past the end is
  // undefined.
  const auto& [z, a, b] = std::tie(document->candidates[0], document->candidates[1], document->candidates[2]);
  // Row decides first, then column, then cell id: z is in row 1, while a and b share row 2 and
  // column 1, so their ids settle it.
  EXPECT_EQ(std::tie(z.cell_id, a.cell_id, b.cell_id), std::tie("z", "a", "b"));
  EXPECT_EQ(a.category, "unprocessed");  // trimmed
  EXPECT_EQ(a.probe_facts, (protocol::ProbeFacts{5, 3, 1, 2}));
  EXPECT_EQ(z.probe_facts, (protocol::ProbeFacts{}));  // a no-probes cell without facts
  EXPECT_EQ(b.reason_codes, (std::vector<std::string>{"A1", "B2"}));
  EXPECT_EQ(b.bounds, (protocol::CellBounds{10, 20, 11, 21}));
  EXPECT_EQ(a.center, (protocol::AreaPoint{11, 21}));  // on the bounds' edge

  const protocol::RetryExportSummary& s = document->summary;
  EXPECT_EQ(s.count, 3u);
  // A category without candidates is still listed with 0, as low-confidence-gap is here; the
  // comparison would fail if the key were left out.
  EXPECT_EQ(s.by_category,
            (std::map<std::string, std::uint64_t>{
                {"low-confidence-gap", 0}, {"no-probes-planned", 1}, {"probes-failed", 1}, {"unprocessed", 1}}));
  EXPECT_EQ(s.by_confidence, (std::map<std::string, std::uint64_t>{{"high", 1}, {"low", 1}, {"medium", 1}}));
  // The sums run in the order planned, checked, failed, unprocessed. Cell a adds 5, 3, 1, 2 and z
  // adds zeros, so b accounts for 4, 4, 4, 0.
  EXPECT_EQ(std::tuple(s.planned_probes, s.checked_probes, s.failed_probes, s.unprocessed_probes),
            std::tuple(9, 7, 5, 2));
}

// A result document as the controller service writes it (its tests keep this copy current).
TEST(ParseRetryCandidateSource, AcceptsTheControllerServiceResult) {
  auto text = platform::fs::read_file(GARVIK_COMMANDS_TESTDATA "/area_job_result.json");
  ASSERT_TRUE(text);
  const Value result = Value::parse(*text);
  auto document = parse_retry_candidate_source(result, "area.json", 1);
  ASSERT_TRUE(document) << document.error().message();
  ASSERT_FALSE(document->candidates.empty());
  // The emptiness check before this loop matters, as a loop over no candidates would pass without
  // checking anything.
  for (const auto& candidate : document->candidates) EXPECT_EQ(candidate.category, "probes-failed");

  // The same document goes through the metadata reader too, which holds both readers to one
  // format. The counts are compared with the raw arrays and not with fixed numbers, so they still
  // fit when the sample gains or loses entries.
  const auto read = build_area_metadata_result(result, "", {}, 0);
  EXPECT_EQ(read.success_count, result["successResults"].size());
  EXPECT_EQ(read.error_count, result["errorResults"].size());
  // Holds as long as no panorama id occurs twice among the sample's successes.
  EXPECT_EQ(read.unique_pano_ids, read.success_count);
  EXPECT_EQ(read.checked_locations, result["totalLocations"].get<std::uint64_t>());
  EXPECT_EQ(read.download_time, 1'800'000'000'000);
  EXPECT_EQ(read.preview_layers.success.size(), read.success_count);
}

TEST(RebuildSourceContext, TakesOnlyWhatFits) {
  // A null stays local: searchMode is null while searchType beside it is kept. strategy is null
  // although the input block has "grid", because the coverage block has a strategy key too, and a
  // present key wins even when its value does not fit.
  EXPECT_EQ(rebuild_source_context(fixture()), Value::parse(R"({
    "boundsCoordinates": [{"lat": 10.0, "lng": 20.0}],
    "crawlingDistanceMeters": 50,
    "filters": {"copyright": " Someone ", "date": {"from": "2020-01", "to": null}, "sampleSize": 100},
    "options": {"outdoorOnly": true, "searchMode": null, "searchType": "road"},
    "probeSpacingMeters": 25.5,
    "strategy": null})"));
  // Without a coverage strategy key the input's is taken; a root "filters" wins over the input's.
  Value source = fixture();
  source["coverage"].erase("strategy");
  // The root block replaces the input's as a whole; the two are not merged. sampleSize was 100
  // from the input's block and turns null below, since this block has no such key.
  source["filters"] = {{"copyright", "root"}};
  // Latitude 91 lies beyond the 90 degree limit, so the point is dropped. The list itself remains
  // as an empty array, in contrast to the null that a source without a list gives.
  source["input"]["boundsCoordinates"] = Value::array({{{"lat", 91}, {"lng", 0}}});
  auto context = rebuild_source_context(source);
  EXPECT_EQ(context["strategy"], "grid");
  EXPECT_EQ(context["filters"]["copyright"], "root");
  EXPECT_EQ(context["filters"]["sampleSize"], nullptr);
  EXPECT_EQ(context["boundsCoordinates"], Value::array());
  EXPECT_TRUE(context["boundsCoordinates"].is_array());

  // A source that is not even an object still gives the full set of keys with null leaves, so a
  // reader of the context can count on its shape.
  auto empty = rebuild_source_context(Value::array());
  EXPECT_EQ(empty, Value::parse(R"({"boundsCoordinates": null, "crawlingDistanceMeters": null,
    "filters": {"copyright": null, "date": {"from": null, "to": null}, "sampleSize": null},
    "options": {"outdoorOnly": null, "searchMode": null, "searchType": null},
    "probeSpacingMeters": null, "strategy": null})"));
}

// Each case changes the fixture at one place (a missing value removes the key) and expects one message.
TEST(ParseRetryCandidateSource, RefusesWithTheFirstProblem) {
  // The fact cells and the classification cells are two lists in different orders, joined by
  // cellId: cell a is at 0 in the first and at 3 in the second, cell b at 1 and at 0.
  const std::string qa = "/coverageQa", gaps = "/coverageQa/gapClassification";
  const std::string cell_b = gaps + "/cells/0", cell_a = gaps + "/cells/3", fact_a = qa + "/cells/0";
  // std::nullopt removes the key, while nullptr puts a JSON null in its place. Some edits have to
  // pass earlier checks to reach the one they test. Renaming a to b gets as far as the duplicate
  // check because both cells have row 2 and column 1; renaming cell 2 to quiet finds a fact cell,
  // but one with other coordinates. The fact id " b " counts as a duplicate because ids are
  // trimmed before they are compared.
  struct Case {
    std::string pointer;
    std::optional<Value> value;
    std::string error;
  } cases[] = {
      {qa, "text", "AREA_RETRY_SCHEMA_INVALID: coverageQa is missing"},
      {qa, std::nullopt, "AREA_RETRY_SCHEMA_INVALID: coverageQa is missing"},
      {qa + "/schemaVersion", 2, "AREA_RETRY_SCHEMA_UNSUPPORTED: coverageQa schema 2"},
      {qa + "/schemaVersion", 1.0,
       "AREA_RETRY_SCHEMA_INVALID: coverageQa.schemaVersion must be a non-negative integer"},
      {gaps, Value::array(), "AREA_RETRY_SCHEMA_INVALID: coverageQa.gapClassification is missing"},
      {gaps + "/schemaVersion", 3, "AREA_RETRY_SCHEMA_UNSUPPORTED: gap classification schema 3"},
      {gaps + "/schemaVersion", std::nullopt,
       "AREA_RETRY_SCHEMA_INVALID: coverageQa.gapClassification.schemaVersion must be a non-negative integer"},
      {gaps + "/classifierVersion", "   ",
       "AREA_RETRY_SCHEMA_INVALID: coverageQa.gapClassification.classifierVersion must be a string"},
      {gaps + "/confidenceModel", 5,
       "AREA_RETRY_SCHEMA_INVALID: coverageQa.gapClassification.confidenceModel must be a string"},
      {gaps + "/summary", std::nullopt,
       "AREA_RETRY_SCHEMA_INVALID: coverageQa.gapClassification.summary.retryRecommendedCells must be a non-negative "
       "integer"},
      {qa + "/cells", Value::object(), "AREA_RETRY_SCHEMA_INVALID: coverageQa.cells is missing"},
      {fact_a + "/cellId", std::nullopt, "AREA_RETRY_SCHEMA_INVALID: fact cell 0.cellId must be a string"},
      {fact_a + "/row", -1, "AREA_RETRY_SCHEMA_INVALID: fact cell a.row must be a non-negative integer"},
      {fact_a + "/unprocessedProbes", 1, "AREA_RETRY_SCHEMA_INVALID: fact counters are inconsistent for a"},
      {fact_a + "/failedProbes", 4, "AREA_RETRY_SCHEMA_INVALID: fact counters are inconsistent for a"},
      {qa + "/cells/2/cellId", " b ", "AREA_RETRY_SCHEMA_INVALID: duplicate fact cell b"},
      {gaps + "/cells", "x", "AREA_RETRY_SCHEMA_INVALID: coverageQa.gapClassification.cells is missing"},
      // A cell that is not recommended is never looked at beyond its flag, but the flag itself is required.
      {gaps + "/cells/1/retryRecommended", std::nullopt,
       "AREA_RETRY_SCHEMA_INVALID: classification cell 1 has no retryRecommended boolean"},
      {gaps + "/cells/1", 7, "AREA_RETRY_SCHEMA_INVALID: classification cell 1 has no retryRecommended boolean"},
      {cell_b + "/cellId", "", "AREA_RETRY_SCHEMA_INVALID: classification cell 0.cellId must be a string"},
      {cell_b + "/column", "1",
       "AREA_RETRY_SCHEMA_INVALID: classification cell b.column must be a non-negative integer"},
      {cell_b + "/category", "Probes-Failed", "AREA_RETRY_SCHEMA_UNSUPPORTED: retryable category Probes-Failed"},
      {cell_b + "/isGap", "true", "AREA_RETRY_SCHEMA_INVALID: retry cell b is not marked as a gap"},
      {cell_b + "/isGap", std::nullopt, "AREA_RETRY_SCHEMA_INVALID: retry cell b is not marked as a gap"},
      {cell_b + "/confidenceLevel", "HIGH", "AREA_RETRY_SCHEMA_INVALID: retry cell b has invalid confidence level"},
      {cell_b + "/confidenceScore", -0.01, "AREA_RETRY_SCHEMA_INVALID: retry cell b has invalid confidence score"},
      {cell_b + "/confidenceScore", 1.0001, "AREA_RETRY_SCHEMA_INVALID: retry cell b has invalid confidence score"},
      {cell_b + "/confidenceScore", "0.5",
       "AREA_RETRY_SCHEMA_INVALID: classification cell b.confidenceScore must be finite"},
      {cell_b + "/reasonCodes", std::nullopt, "AREA_RETRY_SCHEMA_INVALID: retry cell b has no reasonCodes"},
      {cell_b + "/reasonCodes/1", " ",
       "AREA_RETRY_SCHEMA_INVALID: classification cell b.reasonCodes[1] must be a string"},
      {cell_b + "/bounds", std::nullopt, "AREA_RETRY_SCHEMA_INVALID: retry cell b has no bounds"},
      {cell_b + "/bounds", "x", "AREA_RETRY_SCHEMA_INVALID: classification cell b.bounds.south must be finite"},
      {cell_b + "/bounds/east", nullptr, "AREA_RETRY_SCHEMA_INVALID: classification cell b.bounds.east must be finite"},
      {cell_b + "/bounds/north", 10, "AREA_RETRY_SCHEMA_INVALID: retry cell b has invalid bounds"},
      {cell_b + "/bounds/east", 180.5, "AREA_RETRY_SCHEMA_INVALID: retry cell b has invalid bounds"},
      {cell_b + "/center", std::nullopt, "AREA_RETRY_SCHEMA_INVALID: retry cell b has no center"},
      {cell_b + "/center/lng", true, "AREA_RETRY_SCHEMA_INVALID: classification cell b.center.lng must be finite"},
      {cell_b + "/center/lat", 11.5, "AREA_RETRY_SCHEMA_INVALID: retry cell b center is outside its bounds"},
      {cell_b + "/row", 3, "AREA_RETRY_SCHEMA_INVALID: retry cell b does not match its fact coordinates"},
      {cell_b + "/cellId", "c", "AREA_RETRY_SCHEMA_INVALID: retry cell c has no probe facts"},
      {gaps + "/cells/2/cellId", "quiet",
       "AREA_RETRY_SCHEMA_INVALID: retry cell quiet does not match its fact coordinates"},
      {cell_a + "/category", "no-probes-planned", "AREA_RETRY_SCHEMA_INVALID: no-probes cell a has planned probes"},
      {cell_a + "/cellId", "b", "AREA_RETRY_SCHEMA_INVALID: duplicate retry cell b"},
      {gaps + "/summary/retryRecommendedCells", 2, "AREA_RETRY_COUNT_MISMATCH: summary=2, actual=3"},
  };
  for (const auto& c : cases) {
    Value source = fixture();
    const Pointer pointer(c.pointer);
    if (c.value) {
      source[pointer] = *c.value;
    } else {
      // Erasing goes through the parent, with the last part of the pointer as a member name, so a
      // case without a value has to point at an object's member and not at an array element.
      source[pointer.parent_pointer()].erase(pointer.back());
    }
    EXPECT_EQ(error_of(source), c.error) << c.pointer;
  }
}

TEST(ParseRetryCandidateSource, NoRecommendedCellAndOverflowingTotals) {
  Value none = fixture();
  for (auto& cell : none["coverageQa"]["gapClassification"]["cells"]) cell["retryRecommended"] = false;
  // Cell 1 keeps nothing but its flag, which shows that the other members of a cell not
  // recommended for a retry are not required.
  none["coverageQa"]["gapClassification"]["cells"][1] = {{"retryRecommended", false}};
  // The summary has to agree with the zero recommended cells; a leftover 3 would put a count
  // mismatch into the same input.
  none["coverageQa"]["gapClassification"]["summary"]["retryRecommendedCells"] = 0;
  EXPECT_EQ(error_of(none), "AREA_RETRY_NONE: no retry-recommended cells");

  Value huge = fixture();
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Fact cell 1 belongs to b. Its counters agree with each other, as checked plus unprocessed
  // gives planned, so the cell itself passes and the failure comes from the sum: a brings 5
  // planned probes, and 5 plus the largest 64-bit value does not fit.
  huge["coverageQa"]["cells"][1] = {
      {"cellId", "b"},        {"row", 2},          {"column", 1},           {"plannedProbes", max},
      {"checkedProbes", max}, {"failedProbes", 0}, {"unprocessedProbes", 0}};
  EXPECT_EQ(error_of(huge), "AREA_RETRY_SCHEMA_INVALID: plannedProbes total overflow");
}

TEST(ParseRetryCandidateSource, AcceptsWhatTheRulesDoNotForbid) {
  Value source = fixture();
  // A low-confidence gap rated "high", scores at both ends, an empty reason list, a category with blanks.
  source["coverageQa"]["gapClassification"]["cells"][0]["category"] = " low-confidence-gap ";
  // The whole number 0 is a valid score; the refused cases begin just below it, at -0.01.
  source["coverageQa"]["gapClassification"]["cells"][0]["confidenceScore"] = 0;
  source["coverageQa"]["gapClassification"]["cells"][0]["reasonCodes"] = Value::array();
  auto document = parse_retry_candidate_source(source, "r.json", 0);
  ASSERT_TRUE(document) << document.error().message();
  // b sorts last, so index 2 is the edited cell.
  EXPECT_EQ(document->candidates[2].category, "low-confidence-gap");
  EXPECT_EQ(document->summary.by_category.at("low-confidence-gap"), 1u);
  // b was the one probes-failed candidate, so that count drops from 1 to 0. The key has to stay,
  // or at() would throw.
  EXPECT_EQ(document->summary.by_category.at("probes-failed"), 0u);
}

}  // namespace
}  // namespace garvik::commands
