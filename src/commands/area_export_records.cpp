/*
 * Converts the export requests and the parts of a retry export between JSON and their record types
 * through the generic JSON reader and writer, and builds the zeroed count tables for categories
 * and confidence levels.
 */
#include "commands/area_export_records.h"

namespace garvik::commands {

namespace {
// Each key gets an entry at 0, so a category or level that nothing falls into is still present in
// the table. The map owns copies of the keys and iterates them in alphabetical order, not in the
// order of the array.
template <std::size_t N>
std::map<std::string, std::uint64_t> zero_counts(const std::array<std::string_view, N>& keys) {
  std::map<std::string, std::uint64_t> counts;
  for (auto key : keys) counts.emplace(key, 0);
  return counts;
}
}  // namespace

std::map<std::string, std::uint64_t> zero_counts_by_category() { return zero_counts(retry_candidate_categories); }
std::map<std::string, std::uint64_t> zero_counts_by_confidence() { return zero_counts(retry_confidence_levels); }

std::expected<AreaSelectionExportRequest, Error> deserialize_area_selection_export_request(const json::Value& value) {
  return json::read<AreaSelectionExportRequest>(value);
}

std::expected<AreaRetryExportRequest, Error> deserialize_area_retry_export_request(const json::Value& value) {
  return json::read<AreaRetryExportRequest>(value);
}

std::string write_area_retry_candidate_export_text(const AreaRetryCandidateExport& document) {
  return json::write_pretty(document);
}

json::Value serialize_retry_export_source(const RetryExportSource& source) { return json::to_value(source); }
json::Value serialize_retry_export_criteria(const RetryExportCriteria& criteria) { return json::to_value(criteria); }
json::Value serialize_retry_export_summary(const RetryExportSummary& summary) { return json::to_value(summary); }
json::Value serialize_probe_facts(const ProbeFacts& facts) { return json::to_value(facts); }

}  // namespace garvik::commands
