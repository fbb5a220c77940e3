/*
 * Converts between bytes and base64 text. Encoding packs three bytes into a 24-bit group and cuts
 * it into four 6-bit digits; decoding looks each character up in a table built at compile time and
 * collects the digits' bits until a byte is full.
 */
#include "platform/text/base64.h"

#include <array>

#include <fmt/format.h>

namespace garvik::platform::text {
namespace {

// Both marks are negative, so neither can be mistaken for a digit value from 0 to 63.
constexpr std::int8_t skip = -1;
constexpr std::int8_t invalid = -2;

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(invalid);
  for (int i = 0; i < 26; ++i) {
    table['A' + i] = static_cast<std::int8_t>(i);
    table['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::int8_t>(52 + i);
  table['+'] = table['-'] = 62;
  table['/'] = table['_'] = 63;
  for (unsigned char c : {'\t', '\n', '\r', ' ', '='}) table[c] = skip;
  return table;
}

constexpr auto table = make_table();

}  // namespace

std::string encode_base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Plain char may be signed; without the unsigned step a byte from 0x80 up would spread its
    // sign over the group.
    const std::uint32_t group = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                                (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[group >> 18]);
    out.push_back(alphabet[(group >> 12) & 63]);
    out.push_back(alphabet[(group >> 6) & 63]);
    out.push_back(alphabet[group & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left gives two digits and "==", two give three and "=". "M" is 77, which splits into
  // 19 and 16: "TQ==".
  if (rest > 0) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(alphabet[group >> 18]);
    out.push_back(alphabet[(group >> 12) & 63]);
    out.push_back(rest == 2 ? alphabet[(group >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, Error> decode_base64_lenient(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::int8_t value = table[byte];
    if (value == skip) continue;
    if (value == invalid)
      return std::unexpected(Error(fmt::format("invalid base64 byte 0x{:02X} at offset {}", byte, i)));
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    // For "TQ", 19 and 16 make 1232 with 12 bits; shifting by 4 gives 77 and leaves 4 bits. At
    // most 6 bits stay behind, so bits cannot overflow.
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
      bits &= (1u << count) - 1;
    }
  }
  return out;
}

}  // namespace garvik::platform::text
