#pragma once
// Small URL helpers that need no parser library.

#include <string>
#include <string_view>

namespace garvik::platform::http {

// The URL without its "user:password@" part, for texts that are stored or shown. A text without a scheme
// ("host:port") is handled the same way; anything without userinfo comes back unchanged.
std::string strip_userinfo(std::string_view url);

}  // namespace garvik::platform::http
