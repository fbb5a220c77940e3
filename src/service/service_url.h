#pragma once
// Controller base URLs as every caller writes them: trimmed, without trailing "/", the local default when empty.

#include <string>
#include <string_view>

namespace garvik::service {

inline constexpr std::string_view default_service_url = "http://127.0.0.1:8787";

std::string normalize_service_url(std::string_view url);

}  // namespace garvik::service
