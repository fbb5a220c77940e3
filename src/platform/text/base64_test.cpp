/*
 * Checks the Base64 decoder and encoder against fixed tables and then against each other. Most
 * decoding cases pass through decoded(), which turns the bytes into a string so that a row
 * compares as plain text; the refusal cases call the decoder directly because they look at the
 * error. The encoder's table covers every remainder of the length modulo three, and a longer text
 * is then encoded and decoded back.
 */
#include "platform/text/base64.h"

#include <gtest/gtest.h>

namespace garvik::platform::text {
namespace {

std::string decoded(std::string_view text) {
  auto bytes = decode_base64_lenient(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  // A refused text has already recorded a failure above; the empty string lets the caller's
  // comparison go on without reading a missing value.
  return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

TEST(Base64, AcceptsBothAlphabetsAndSkipsLayout) {
  struct Case {
    std::string_view text, expected;
  } cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TWE", "Ma"},  // padding is optional
      {"TQ==", "M"},
      {"T", ""},  // 6 bits make no byte
      {"T\r\nW F\tu", "Man"},
      {"==TW==Fu==", "Man"},  // '=' is skipped anywhere
      {"+/+/", "\xfb\xff\xbf"},
      {"-_-_", "\xfb\xff\xbf"},
      {"+_-/", "\xfb\xff\xbf"},  // alphabets mixed
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.text), c.expected) << c.text;
}

TEST(Base64, WrappedTextDecodesLikeTheUnbrokenText) {
  std::string plain;
  // The letters run A to Z twice, then A to J, before the cycle of 62 restarts; 300 of them make
  // 75 whole groups of four.
  for (int i = 0; i < 300; ++i) plain += static_cast<char>('A' + i % 62 % 26);
  std::string wrapped;
  for (std::size_t i = 0; i < plain.size(); i += 76) wrapped += plain.substr(i, 76) + "\n";
  EXPECT_EQ(decoded(wrapped + "=="), decoded(plain));
}

TEST(Base64, EncodesStandardPaddedText) {
  struct Case {
    std::string_view bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\xfb\xff\xbf\x00", 4), "+/+/AA=="},  // standard alphabet, high bytes, NUL
  };
  for (const auto& c : cases) EXPECT_EQ(encode_base64(c.bytes), c.text) << c.text;

  std::string all;
  // 7 is odd, so i * 7 % 256 takes every byte value once per 256 steps. The length 769 leaves one
  // byte over, so the text ends in padding: (769 + 2) / 3 * 4 = 1028.
  for (int i = 0; i < 256 * 3 + 1; ++i) all += static_cast<char>(i * 7 % 256);
  const std::string text = encode_base64(all);
  EXPECT_EQ(text.size(), (all.size() + 2) / 3 * 4);
  EXPECT_EQ(decoded(text), all);
}

TEST(Base64, RefusesOtherBytes) {
  // The explicit length keeps the NUL inside the view; without it the text would end at "TW" and
  // be accepted.
  for (std::string_view text : {std::string_view("TW!u"), std::string_view("TWFu."), std::string_view("TW\0u", 4),
                                std::string_view("TW\xc3\xa9u")}) {
    EXPECT_FALSE(decode_base64_lenient(text).has_value()) << text;
  }
  EXPECT_EQ(decode_base64_lenient("TW!u").error().message(), "invalid base64 byte 0x21 at offset 2");
}

}  // namespace
}  // namespace garvik::platform::text
