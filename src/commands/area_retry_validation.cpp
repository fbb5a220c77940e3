/*
 * Turns a parsed result document into the checked and sorted candidate list that the export
 * writes. parse_retry_candidate_source checks versions and labels, has parse_fact_cells index the
 * probe counters by cell id, and hands each recommended cell with that index to check_retry_cell.
 * It then sorts, compares the number found with the source's own summary and adds up totals. The
 * first broken rule ends the run with an error, so a partial document is never returned. Only
 * rebuild_source_context is lenient: it carries descriptive settings, and unusable values there
 * become null or are dropped.
 */
#include "commands/area_retry_validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "commands/area_checks.h"
#include "platform/text/utf8.h"

namespace garvik::commands {

namespace json = platform::json;
using json::json_member;
using json::json_member_or_null;
using json::json_unsigned;

namespace {

// The two prefixes separate data that breaks a rule from data this code has no handling for, such
// as another schema version or an unlisted category.
Error invalid(std::string_view what) { return Error(fmt::format("AREA_RETRY_SCHEMA_INVALID: {}", what)); }
Error unsupported(std::string_view what) { return Error(fmt::format("AREA_RETRY_SCHEMA_UNSUPPORTED: {}", what)); }

// The value rules. A missing key reads as null and fails like any other wrong value.
std::expected<std::string, Error> required_text(const json::Value& value, std::string_view label) {
  if (value.is_string()) {
    const std::string_view trimmed = platform::text::trim(value.get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::unexpected(invalid(fmt::format("{} must be a string", label)));
}

std::expected<std::uint64_t, Error> required_count(const json::Value& value, std::string_view label) {
  if (auto count = json_unsigned(&value)) return *count;
  return std::unexpected(invalid(fmt::format("{} must be a non-negative integer", label)));
}

// Refusing infinities and NaN here means the range checks further down compare ordinary numbers.
std::expected<double, Error> required_finite(const json::Value& value, std::string_view label) {
  if (value.is_number() && std::isfinite(value.get<double>())) return value.get<double>();
  return std::unexpected(invalid(fmt::format("{} must be finite", label)));
}

// The builtin returns true when the sum does not fit into 64 bits; the wrapped value in sum is
// then dropped and the error names the total concerned.
std::expected<std::uint64_t, Error> add_to_total(std::uint64_t total, std::uint64_t value, std::string_view name) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(total, value, &sum)) return std::unexpected(invalid(fmt::format("{} total overflow", name)));
  return sum;
}

// The caller must have checked that codes is an array. One bad entry fails the whole list, with
// its index in the message; an empty list is accepted, and order and repeats are kept.
std::expected<std::vector<std::string>, Error> collect_reason_codes(const json::Value& codes, std::string_view cell_id) {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < codes.size(); ++k) {
    auto code = required_text(codes[k], fmt::format("classification cell {}.reasonCodes[{}]", cell_id, k));
    if (!code) return std::unexpected(code.error());
    out.push_back(std::move(*code));
  }
  return out;
}

// South must lie strictly below north and west strictly below east, so a cell without area is
// refused. So is one that crosses the 180th meridian: west 179 with east -179 fails.
std::expected<void, Error> check_cell_bounds(const protocol::CellBounds& b, std::string_view cell_id) {
  const bool valid = -90 <= b.south && b.south < b.north && b.north <= 90 && -180 <= b.west && b.west < b.east &&
                     b.east <= 180;
  if (!valid) return std::unexpected(invalid(fmt::format("retry cell {} has invalid bounds", cell_id)));
  return {};
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

// Both keep a value of the expected type and turn anything else into null, so the key stays in the
// context with a predictable type.
json::Value string_or_null(const json::Value& value) { return value.is_string() ? value : json::Value(); }
json::Value number_or_null(const json::Value& value) { return value.is_number() ? value : json::Value(); }

}  // namespace

// Builds the index that check_retry_cell searches by cell id. Each fact cell must pass, whether or
// not it is recommended for retry, so one bad counter refuses the whole source.
std::expected<FactCells, Error> parse_fact_cells(const json::Value& cells) {
  FactCells facts;
  for (std::size_t j = 0; j < cells.size(); ++j) {
    const json::Value& cell = cells[j];
    auto id = required_text(json_member_or_null(cell, "cellId"), fmt::format("fact cell {}.cellId", j));
    if (!id) return std::unexpected(id.error());
    CoverageFactCell fact;
    // Pairs each key with the field it fills, pointing into this iteration's fact. One loop can
    // then read all six, and the first bad one in table order is the one reported.
    struct Count {
      std::string_view key;
      std::uint64_t* into;
    } counts[] = {
        {"row", &fact.row},
        {"column", &fact.column},
        {"plannedProbes", &fact.facts.planned_probes},
        {"checkedProbes", &fact.facts.checked_probes},
        {"failedProbes", &fact.facts.failed_probes},
        {"unprocessedProbes", &fact.facts.unprocessed_probes},
    };
    for (const auto& count : counts) {
      auto value = required_count(json_member_or_null(cell, count.key), fmt::format("fact cell {}.{}", *id, count.key));
      if (!value) return std::unexpected(value.error());
      *count.into = *value;
    }
    const protocol::ProbeFacts& f = fact.facts;
    // Checked and unprocessed probes must add up to the planned ones, and failed probes are part
    // of the checked ones. Planned 10, checked 7, unprocessed 3, failed 2 passes; failed 8 does
    // not. The addition is tested for overflow because a wrapped sum could happen to equal the
    // planned count.
    std::uint64_t accounted = 0;
    const bool sums = !__builtin_add_overflow(f.checked_probes, f.unprocessed_probes, &accounted) &&
                      accounted == f.planned_probes;
    if (f.checked_probes > f.planned_probes || f.failed_probes > f.checked_probes || !sums) {
      return std::unexpected(invalid(fmt::format("fact counters are inconsistent for {}", *id)));
    }
    // Tested before inserting, because emplace would silently keep the first entry, and because
    // the message still needs the id that the next line moves away.
    if (facts.contains(*id)) return std::unexpected(invalid(fmt::format("duplicate fact cell {}", *id)));
    facts.emplace(std::move(*id), fact);
  }
  return facts;
}

// Checks one recommended cell and joins it with its probe counters. The index serves only to name
// a cell whose id is unusable; later messages use the id. The caller has already established that
// retryRecommended is true.
std::expected<protocol::AreaRetryCandidate, Error> check_retry_cell(const json::Value& cell, std::size_t index,
                                                          const FactCells& facts) {
  protocol::AreaRetryCandidate candidate;
  auto id = required_text(json_member_or_null(cell, "cellId"), fmt::format("classification cell {}.cellId", index));
  if (!id) return std::unexpected(id.error());
  // A reference into id, not a copy. Once the id is moved into the candidate at the end, neither c
  // nor the label lambda, which captures it, may be used.
  const std::string& c = *id;
  auto label = [&](std::string_view key) { return fmt::format("classification cell {}.{}", c, key); };

  auto row = required_count(json_member_or_null(cell, "row"), label("row"));
  if (!row) return std::unexpected(row.error());
  auto column = required_count(json_member_or_null(cell, "column"), label("column"));
  if (!column) return std::unexpected(column.error());

  auto category = required_text(json_member_or_null(cell, "category"), label("category"));
  if (!category) return std::unexpected(category.error());
  if (!listed(protocol::retry_candidate_categories, *category)) {
    return std::unexpected(unsupported(fmt::format("retryable category {}", *category)));
  }
  // Compared with the JSON value true, so a missing key, which reads as null, is refused just like
  // false.
  if (json_member_or_null(cell, "isGap") != json::Value(true)) {
    return std::unexpected(invalid(fmt::format("retry cell {} is not marked as a gap", c)));
  }

  auto level = required_text(json_member_or_null(cell, "confidenceLevel"), label("confidenceLevel"));
  if (!level) return std::unexpected(level.error());
  if (!listed(protocol::retry_confidence_levels, *level)) {
    return std::unexpected(invalid(fmt::format("retry cell {} has invalid confidence level", c)));
  }
  auto score = required_finite(json_member_or_null(cell, "confidenceScore"), label("confidenceScore"));
  if (!score) return std::unexpected(score.error());
  // Both ends are allowed, so scores of exactly 0 and 1 pass.
  if (!(*score >= 0 && *score <= 1)) {
    return std::unexpected(invalid(fmt::format("retry cell {} has invalid confidence score", c)));
  }

  const json::Value& codes = json_member_or_null(cell, "reasonCodes");
  // The array must be present but may be empty.
  if (!codes.is_array()) return std::unexpected(invalid(fmt::format("retry cell {} has no reasonCodes", c)));
  auto reasons = collect_reason_codes(codes, c);
  if (!reasons) return std::unexpected(reasons.error());

  const json::Value* bounds = json_member(cell, "bounds");
  if (bounds == nullptr) return std::unexpected(invalid(fmt::format("retry cell {} has no bounds", c)));
  protocol::CellBounds& b = candidate.bounds;
  // Edges are written straight into the candidate. That is harmless on failure, because the
  // candidate is returned only after every check has passed.
  for (auto [key, into] : {std::pair{"south", &b.south}, {"west", &b.west}, {"north", &b.north}, {"east", &b.east}}) {
    auto edge = required_finite(json_member_or_null(*bounds, key), label(fmt::format("bounds.{}", key)));
    if (!edge) return std::unexpected(edge.error());
    *into = *edge;
  }
  if (auto checked = check_cell_bounds(b, c); !checked) return std::unexpected(checked.error());

  const json::Value* center = json_member(cell, "center");
  if (center == nullptr) return std::unexpected(invalid(fmt::format("retry cell {} has no center", c)));
  auto lat = required_finite(json_member_or_null(*center, "lat"), label("center.lat"));
  if (!lat) return std::unexpected(lat.error());
  auto lng = required_finite(json_member_or_null(*center, "lng"), label("center.lng"));
  if (!lng) return std::unexpected(lng.error());
  // A point on the edge counts as inside, and the centre need not be the midpoint: with south 10
  // and north 11, a latitude of 10.9 passes.
  if (!(b.south <= *lat && *lat <= b.north && b.west <= *lng && *lng <= b.east)) {
    return std::unexpected(invalid(fmt::format("retry cell {} center is outside its bounds", c)));
  }

  // Only this category may lack a fact cell; its probe facts then keep their defaults. Cells of
  // any other category must have one, since their counters go into the export and its totals.
  const bool no_probes = *category == "no-probes-planned";
  if (auto fact = facts.find(c); fact != facts.end()) {
    // The id alone is not enough for a match: if the two lists place the same id at different grid
    // positions, they contradict each other.
    if (fact->second.row != *row || fact->second.column != *column) {
      return std::unexpected(invalid(fmt::format("retry cell {} does not match its fact coordinates", c)));
    }
    // Zero planned probes is enough to test, because parse_fact_cells has already made sure that
    // the other three counters are then zero too.
    if (no_probes && fact->second.facts.planned_probes != 0) {
      return std::unexpected(invalid(fmt::format("no-probes cell {} has planned probes", c)));
    }
    candidate.probe_facts = fact->second.facts;
  } else if (!no_probes) {
    return std::unexpected(invalid(fmt::format("retry cell {} has no probe facts", c)));
  }

  // Moves start only here, after the last use of c and label.
  candidate.cell_id = std::move(*id);
  candidate.row = *row;
  candidate.column = *column;
  candidate.center = {*lat, *lng};
  candidate.category = std::move(*category);
  candidate.confidence_level = std::move(*level);
  candidate.confidence_score = *score;
  candidate.reason_codes = std::move(*reasons);
  candidate.retry_recommended = true;
  return candidate;
}

// Copies named settings only, so anything else in the source stays out of the export. It has no
// error path: a missing or mistyped setting becomes null.
json::Value rebuild_source_context(const json::Value& source) {
  const json::Value& input = json_member_or_null(source, "input");
  const json::Value& coverage = json_member_or_null(source, "coverage");
  // A filters member at the top level wins as soon as it is found, even if its contents turn out
  // unusable; the one under input is consulted only when there is none.
  const json::Value& filters = json_member(source, "filters") ? json_member_or_null(source, "filters")
                                                              : json_member_or_null(input, "filters");
  const json::Value& options = json_member_or_null(input, "options");
  const json::Value& date = json_member_or_null(filters, "date");

  json::Value context = json::Value::object();
  // The same precedence as for filters: a strategy found under coverage hides the one under input,
  // and if it is not a string the result is null, not the input's value.
  context["strategy"] = string_or_null(json_member(coverage, "strategy") ? json_member_or_null(coverage, "strategy")
                                                                         : json_member_or_null(input, "strategy"));
  context["probeSpacingMeters"] = number_or_null(json_member_or_null(coverage, "probeSpacingMeters"));
  const json::Value& corners = json_member_or_null(input, "boundsCoordinates");
  // Null and an empty array mean different things in the result: null says the source had no list
  // of corners, an empty array that it had none worth keeping.
  if (corners.is_array()) {
    json::Value points = json::Value::array();
    for (const auto& corner : corners) {
      const json::Value& lat = json_member_or_null(corner, "lat");
      const json::Value& lng = json_member_or_null(corner, "lng");
      // A bad corner is skipped and the rest are kept, so the list can be shorter than the
      // source's.
      if (!lat.is_number() || !lng.is_number()) continue;
      const double la = lat.get<double>(), ln = lng.get<double>();
      if (!(std::abs(la) <= 90 && std::abs(ln) <= 180)) continue;
      // Built from the doubles, so a corner given as 10 is written as 10.0, and other members of
      // the corner are left behind.
      points.push_back({{"lat", la}, {"lng", ln}});
    }
    context["boundsCoordinates"] = std::move(points);
  } else {
    context["boundsCoordinates"] = nullptr;
  }
  context["crawlingDistanceMeters"] = number_or_null(json_member_or_null(input, "crawlingDistanceMeters"));
  const json::Value& outdoor = json_member_or_null(options, "outdoorOnly");
  context["options"] = {
      {"outdoorOnly", outdoor.is_boolean() ? outdoor : json::Value()},
      {"searchType", string_or_null(json_member_or_null(options, "searchType"))},
      {"searchMode", string_or_null(json_member_or_null(options, "searchMode"))},
  };
  context["filters"] = {
      {"date",
       {{"from", string_or_null(json_member_or_null(date, "from"))},
        {"to", string_or_null(json_member_or_null(date, "to"))}}},
      {"copyright", string_or_null(json_member_or_null(filters, "copyright"))},
      {"sampleSize", number_or_null(json_member_or_null(filters, "sampleSize"))},
  };
  return context;
}

// The order of the checks decides which error a source with several faults reports. result_file
// and generated_at_millis are only copied into the document.
std::expected<protocol::AreaRetryCandidateExport, Error> parse_retry_candidate_source(const json::Value& source,
                                                                            std::string_view result_file,
                                                                            std::int64_t generated_at_millis) {
  const json::Value* qa = json_member(source, "coverageQa");
  if (qa == nullptr || !qa->is_object()) return std::unexpected(invalid("coverageQa is missing"));
  auto qa_version = required_count(json_member_or_null(*qa, "schemaVersion"), "coverageQa.schemaVersion");
  if (!qa_version) return std::unexpected(qa_version.error());
  // Versions are checked before the fields they govern, so a document with another schema is
  // reported as unsupported and not as having some malformed field.
  if (*qa_version != 1) return std::unexpected(unsupported(fmt::format("coverageQa schema {}", *qa_version)));

  const json::Value* gaps = json_member(*qa, "gapClassification");
  if (gaps == nullptr || !gaps->is_object()) return std::unexpected(invalid("coverageQa.gapClassification is missing"));
  auto gap_version =
      required_count(json_member_or_null(*gaps, "schemaVersion"), "coverageQa.gapClassification.schemaVersion");
  if (!gap_version) return std::unexpected(gap_version.error());
  if (*gap_version != 1) {
    return std::unexpected(unsupported(fmt::format("gap classification schema {}", *gap_version)));
  }
  auto classifier =
      required_text(json_member_or_null(*gaps, "classifierVersion"), "coverageQa.gapClassification.classifierVersion");
  if (!classifier) return std::unexpected(classifier.error());
  auto model =
      required_text(json_member_or_null(*gaps, "confidenceModel"), "coverageQa.gapClassification.confidenceModel");
  if (!model) return std::unexpected(model.error());
  // What the source itself claims; it is held back until the candidates have been collected and
  // can be counted.
  auto expected_count =
      required_count(json_member_or_null(json_member_or_null(*gaps, "summary"), "retryRecommendedCells"),
                     "coverageQa.gapClassification.summary.retryRecommendedCells");
  if (!expected_count) return std::unexpected(expected_count.error());

  // These cells hold the probe counters; the ones under gapClassification hold the verdicts. The
  // two lists are joined by cell id, so the facts have to be indexed first.
  const json::Value& fact_cells = json_member_or_null(*qa, "cells");
  if (!fact_cells.is_array()) return std::unexpected(invalid("coverageQa.cells is missing"));
  auto facts = parse_fact_cells(fact_cells);
  if (!facts) return std::unexpected(facts.error());

  const json::Value& cells = json_member_or_null(*gaps, "cells");
  if (!cells.is_array()) return std::unexpected(invalid("coverageQa.gapClassification.cells is missing"));
  std::vector<protocol::AreaRetryCandidate> candidates;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const json::Value& recommended = json_member_or_null(cells[i], "retryRecommended");
    if (!recommended.is_boolean()) {
      return std::unexpected(invalid(fmt::format("classification cell {} has no retryRecommended boolean", i)));
    }
    // Cells not recommended are passed over after the boolean test, so their remaining fields are
    // not examined.
    if (!recommended.get<bool>()) continue;
    auto candidate = check_retry_cell(cells[i], i, *facts);
    if (!candidate) return std::unexpected(candidate.error());
    // The set takes its own copy of the id, since the candidate is moved into the list afterwards.
    // Ids are compared after trimming.
    if (!seen.insert(candidate->cell_id).second) {
      return std::unexpected(invalid(fmt::format("duplicate retry cell {}", candidate->cell_id)));
    }
    candidates.push_back(std::move(*candidate));
  }
  // std::string compares bytes as unsigned char, so ids order byte by byte with a prefix first.
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    // Row, then column, then id. As ids are unique by now, no two candidates tie, and the order
    // does not depend on the order in the source.
    return std::tie(a.row, a.column, a.cell_id) < std::tie(b.row, b.column, b.cell_id);
  });
  // Comes before the test for an empty list, so a summary of 2 with no candidate found is reported
  // as a mismatch and not as nothing to retry.
  if (candidates.size() != *expected_count) {
    return std::unexpected(Error(
        fmt::format("AREA_RETRY_COUNT_MISMATCH: summary={}, actual={}", *expected_count, candidates.size())));
  }
  if (candidates.empty()) return std::unexpected(Error("AREA_RETRY_NONE: no retry-recommended cells"));

  protocol::AreaRetryCandidateExport document;
  protocol::RetryExportSummary& summary = document.summary;
  // A map entry starts at zero when its key is first seen, so categories and levels without
  // candidates are absent from the summary instead of listed as 0.
  for (const auto& candidate : candidates) {
    ++summary.by_category[candidate.category];
    ++summary.by_confidence[candidate.confidence_level];
    const protocol::ProbeFacts& f = candidate.probe_facts;
    // Pairs each total with the cell's counter and the name used in an overflow error. Valid cells
    // can still overflow together, and that fails the export instead of writing a wrapped total.
    for (auto [total, value, name] : {std::tuple{&summary.planned_probes, f.planned_probes, "plannedProbes"},
                                      {&summary.checked_probes, f.checked_probes, "checkedProbes"},
                                      {&summary.failed_probes, f.failed_probes, "failedProbes"},
                                      {&summary.unprocessed_probes, f.unprocessed_probes, "unprocessedProbes"}}) {
      auto sum = add_to_total(*total, value, name);
      if (!sum) return std::unexpected(sum.error());
      *total = *sum;
    }
  }
  summary.count = candidates.size();
  document.generated_at_millis = generated_at_millis;
  document.source.result_file = std::string(result_file);
  document.source.classifier_version = std::move(*classifier);
  document.source.confidence_model = std::move(*model);
  // The source is not modified; the context is built anew from it once nothing can be refused any
  // more.
  document.source_context = rebuild_source_context(source);
  document.candidates = std::move(candidates);
  return document;
}

}  // namespace garvik::commands
