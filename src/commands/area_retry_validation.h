#pragma once
// Turns a saved area result into the retry-candidate export document. The result's coverage block is checked
// strictly: schema versions, the fact cells with their probe counters, and every classification cell recommended
// for a retry, each against its fact cell. The first problem ends the call with one message whose upper-case code
// prefix ("AREA_RETRY_SCHEMA_INVALID: ", "AREA_RETRY_SCHEMA_UNSUPPORTED: ", "AREA_RETRY_COUNT_MISMATCH: ",
// "AREA_RETRY_NONE: ") clients recognise; nothing is ever half built.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/area_export_records.h"
#include "platform/error/error.h"
#include "platform/json/value.h"

namespace garvik::commands {

namespace json = platform::json;

struct CoverageFactCell {
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  protocol::ProbeFacts facts;
};

using FactCells = std::unordered_map<std::string, CoverageFactCell>;

// `result_file` is the file's name as found, stored unchanged as source.resultFile.
std::expected<protocol::AreaRetryCandidateExport, Error> parse_retry_candidate_source(const json::Value& source,
                                                                            std::string_view result_file,
                                                                            std::int64_t generated_at_millis);

std::expected<FactCells, Error> parse_fact_cells(const json::Value& cells);

// `index` is the cell's position among all classification cells.
std::expected<protocol::AreaRetryCandidate, Error> check_retry_cell(const json::Value& cell, std::size_t index,
                                                          const FactCells& facts);

// The job settings the result came from, rebuilt key by key from its "input", "coverage" and "filters" blocks;
// whatever does not fit becomes null. Never fails.
json::Value rebuild_source_context(const json::Value& source);

}  // namespace garvik::commands
