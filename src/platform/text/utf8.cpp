/*
 * Validates, repairs, trims and counts UTF-8 text. utf8_sequence_length is the single test of
 * well-formedness: the validator and the repair step through a text by its result, and decode_at
 * uses it before extracting a code point for trim. The ASCII trim and the code point count work on
 * bytes alone and do not validate.
 */
#include "platform/text/utf8.h"

#include <cstdint>

namespace garvik::platform::text {

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  // Past the end this yields 0, which is no continuation byte, so truncated sequences fail without
  // separate bounds checks.
  auto byte = [&](std::size_t k) -> unsigned { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0; };
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    unsigned b = byte(k);
    return b >= lo && b <= hi;
  };
  unsigned c = byte(i);
  if (i >= text.size()) return 0;
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only encode ASCII in two bytes.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  // A second byte below A0 would encode a value under U+0800, which belongs in a shorter form.
  if (c == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  // ED followed by A0 or more would encode the surrogates, U+D800 to U+DFFF.
  if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
  // A second byte below 90 would encode a value under U+10000, again overlong.
  if (c == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  // F4 8F BF BF is U+10FFFF, the last code point, so the second byte stops at 8F.
  if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

std::size_t first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) return i;
    i += n;
  }
  return text.size();
}

namespace {

// Bytes of the longest prefix of a well-formed sequence starting at i (at least 1): what one U+FFFD replaces.
std::size_t ill_formed_prefix(std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  std::size_t need;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  // Only the first continuation byte has the narrowed range. E4 B8 'x' gives 2, because B8 fits
  // and 'x' does not; ED A0 80 gives 1, because A0 is above 9F, and the two bytes left are then
  // replaced one by one.
  for (std::size_t k = 0; k < need && i + n < text.size(); ++k) {
    auto b = static_cast<unsigned char>(text[i + n]);
    if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) break;
    ++n;
  }
  return n;
}

}  // namespace

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  std::size_t run = 0;  // where the valid text not yet copied starts
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      // Valid text is copied in whole runs, only when a bad byte interrupts it, so a fully valid
      // text takes a single append at the end.
      out.append(text.substr(run, i - run));
      out.append("\xef\xbf\xbd");
      i += ill_formed_prefix(text, i);
      run = i;
    } else {
      i += n;
    }
  }
  out.append(text.substr(run));
  return out;
}

namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes the sequence at i (assumed well formed); returns the code point and its length, or {0, 0}.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  std::size_t n = utf8_sequence_length(s, i);
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  // The masks strip the length bits of the lead byte and the top two bits of the others: E3 80 80
  // becomes 3 << 12, which is U+3000.
  switch (n) {
    case 1: return {b(0), 1};
    case 2: return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
    case 3: return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    case 4: return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
    default: return {0, 0};
  }
}

// Start of the character that ends at `end` (exclusive).
std::size_t previous_start(std::string_view s, std::size_t end) {
  // Needs end > 0, which trim's loop condition ensures. The walk back covers at most four bytes,
  // the longest sequence, even in a run of stray continuation bytes.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, n] = decode_at(text, begin);
    // A malformed byte stops the trimming and is kept.
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = previous_start(text, end);
    auto [cp, n] = decode_at(text, start);
    // The sequence must end exactly at end. For E3 80 80 80 the walk back reaches E3, but its
    // length is 3, not 4, so the stray last byte stays and trimming stops.
    if (n != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(blanks);
  // Returning here for an empty or all-blank text means the search from the back is sure to find a
  // byte.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  // Each character has exactly one byte that is not of the form 10xxxxxx: E4 B8 AD 61 counts as 2.
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

}  // namespace garvik::platform::text
