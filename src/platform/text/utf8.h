#pragma once
// UTF-8 helpers: validation and the Unicode white-space rules that "blank" and "trim" follow everywhere (with an
// ASCII-only trim beside them).

#include <cstddef>
#include <string>
#include <string_view>

namespace garvik::platform::text {

// Length of the well-formed UTF-8 sequence that starts at text[index], or 0 when none does.
std::size_t utf8_sequence_length(std::string_view text, std::size_t index);

// Offset of the first byte that does not start a well-formed sequence, or text.size() when the text is valid.
std::size_t first_invalid_utf8(std::string_view text);
inline bool is_valid_utf8(std::string_view text) { return first_invalid_utf8(text) == text.size(); }

// The text with every invalid byte sequence replaced by U+FFFD (for paths shown or stored as text).
std::string to_valid_utf8(std::string_view text);

// Number of characters (code points) in valid UTF-8 text.
std::size_t code_point_count(std::string_view text);

// Strips leading and trailing characters of the Unicode White_Space set.
std::string_view trim(std::string_view text);
// Empty after trimming.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

// Strips leading and trailing ASCII white space only (blank, \t, \n, \v, \f, \r), leaving any other byte, so a
// value whose rule has always been the narrow one keeps a non-ASCII space at its ends.
std::string_view trim_ascii_space(std::string_view text);

}  // namespace garvik::platform::text
