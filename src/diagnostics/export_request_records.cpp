/*
 * Turns parsed JSON into a request record, leaving every check to the record tables.
 */
#include "diagnostics/export_request_records.h"

namespace garvik::diagnostics {

std::expected<DiagnosticsExportRequest, Error> deserialize_diagnostics_export_request(const json::Value& value) {
  return json::read<DiagnosticsExportRequest>(value);
}

}  // namespace garvik::diagnostics
