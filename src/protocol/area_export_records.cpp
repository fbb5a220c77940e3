/*
 * Builds the zero-filled count maps for the export summary and writes the retry-candidate document
 * as pretty JSON.
 */
#include "protocol/area_export_records.h"

namespace garvik::protocol {

namespace {
template <std::size_t N>
std::map<std::string, std::uint64_t> zero_counts(const std::array<std::string_view, N>& keys) {
  std::map<std::string, std::uint64_t> counts;
  // The map sorts by key, so the order of the array does not carry over to the written counts.
  for (auto key : keys) counts.emplace(key, 0);
  return counts;
}
}  // namespace

std::map<std::string, std::uint64_t> zero_counts_by_category() { return zero_counts(retry_candidate_categories); }
std::map<std::string, std::uint64_t> zero_counts_by_confidence() { return zero_counts(retry_confidence_levels); }

std::string write_area_retry_candidate_export_text(const AreaRetryCandidateExport& document) {
  return json::write_pretty(document);
}

}  // namespace garvik::protocol
