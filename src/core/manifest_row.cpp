/*
 * Ties ManifestRow to the generic CSV and JSON record code: the header line, the written rows,
 * reading by name and the column numbers all follow the order and names of one field table,
 * Record<ManifestRow>.
 */
#include "core/manifest_row.h"

#include "platform/csv/record.h"

namespace garvik::core {

std::optional<std::size_t> manifest_row_column_index(std::string_view name) {
  return json::field_index<ManifestRow>(name);
}

void write_manifest_header(std::string& out) { platform::csv::append_header<ManifestRow>(out); }

void write_manifest_row(std::string& out, const ManifestRow& row) { platform::csv::append_row(out, row); }

std::expected<ManifestRow, Error> read_manifest_row(const std::vector<std::string>& headers,
                                                     const platform::csv::Row& record) {
  return platform::csv::read_row<ManifestRow>(headers, record);
}

}  // namespace garvik::core
