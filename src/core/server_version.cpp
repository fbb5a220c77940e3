/*
 * Parses a version reply through the Record field tables declared in the header.
 */
#include "core/server_version.h"

namespace garvik::core {

std::expected<ServerVersionResponse, Error> read_server_version_response_text(std::string_view body) {
  return platform::json::read_text<ServerVersionResponse>(body);
}

}  // namespace garvik::core
