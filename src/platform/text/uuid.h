#pragma once
// Random (version 4) UUIDs in their 36-character lower-case hyphenated form, e.g.
// "1b4e28ba-2fa1-4d2b-883f-0016d3cca427". The bits come from the kernel's random source.

#include <string>

namespace garvik::platform::text {

std::string new_uuid_v4();

}  // namespace garvik::platform::text
