/*
 * Shifts only the bytes A to Z in a copy, so the locale plays no part.
 */
#include "platform/text/ascii.h"

namespace garvik::platform::text {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace garvik::platform::text
