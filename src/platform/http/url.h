#pragma once
// Small URL helpers that need no parser library.

#include <string>
#include <string_view>

namespace garvik::platform::http {

// The URL without its "user:password@" part, for texts that are stored or shown. A text without a scheme
// ("host:port") is handled the same way; anything without userinfo comes back unchanged.
std::string strip_userinfo(std::string_view url);

// The text as one path segment: every byte but ASCII letters, digits, '-', '_' and '~' percent-encoded, the dots
// included, so no text can climb out of its segment or start a query.
std::string encode_path_segment(std::string_view text);

}  // namespace garvik::platform::http
