#pragma once
// ASCII-only case folding, for names that protocols compare without regard to case (header names, media types, host
// names, error words). Bytes outside A-Z pass through, so UTF-8 text is never split or changed.

#include <string>
#include <string_view>

namespace garvik::platform::text {

std::string ascii_lower(std::string_view text);

}  // namespace garvik::platform::text
