/*
 * Calls a preview sampled once either total exceeds its limit; reaching it is not enough.
 */
#include "protocol/area_result_records.h"

namespace garvik::protocol {

bool area_preview_is_sampled(std::uint64_t total_success, std::uint64_t total_errors) {
  return total_success > area_preview_success_limit || total_errors > area_preview_error_limit;
}

}  // namespace garvik::protocol
