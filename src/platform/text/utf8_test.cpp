/*
 * Checks validation, both trims and the lossy conversion on short texts written as raw bytes, so
 * that each malformed form is visible. Several literals are split in two because a hex escape
 * would otherwise swallow a following letter such as b or c.
 */
#include "platform/text/utf8.h"

#include <gtest/gtest.h>

namespace garvik::platform::text {
namespace {

TEST(Utf8, FindsTheFirstMalformedByte) {
  struct Case {
    std::string_view text;
    std::size_t invalid_at;
  } cases[] = {
      {"plain", 5},
      {"\xe4\xb8\xad\xe6\x96\x87", 6},
      {"a\xff", 1},
      {"ab\xc3", 2},              // truncated
      {"\xed\xa0\x80", 0},        // surrogate
      {"\xc0\xaf", 0},            // overlong
      {"\xf4\x90\x80\x80", 0},    // beyond U+10FFFF
      {"\xf0\x9f\x98\x80!", 5},
  };
  // Valid rows expect the text's own size: two three-byte characters give 6.
  for (const auto& c : cases) EXPECT_EQ(first_invalid_utf8(c.text), c.invalid_at) << c.text;
}

TEST(Utf8, TrimUsesTheUnicodeWhiteSpaceSet) {
  EXPECT_EQ(trim(" \t\r\n abc \n"), "abc");
  EXPECT_EQ(trim("\xe3\x80\x80id\xc2\xa0"), "id");  // ideographic space, no-break space
  EXPECT_EQ(trim("\xe2\x80\x8b" "x"), "\xe2\x80\x8b" "x");  // zero-width space is not white space
  EXPECT_EQ(trim("a b"), "a b");
  // The last three bytes are U+2028, the line separator, which belongs to the white-space set.
  EXPECT_TRUE(is_blank(" \n\xe2\x80\xa8"));
  EXPECT_FALSE(is_blank(" . "));
  // The blank goes, but the malformed byte before it ends the trimming.
  EXPECT_EQ(trim("\xff "), "\xff");
}

TEST(Utf8, AsciiTrimLeavesOtherSpacesInPlace) {
  EXPECT_EQ(trim_ascii_space(" \t\n\v\f\rcode\r\n"), "code");
  // Only the final ASCII blank is removed; the ideographic space before it stops the trim, as the
  // no-break space does in front.
  EXPECT_EQ(trim_ascii_space("\xc2\xa0" "code\xe3\x80\x80 "), "\xc2\xa0" "code\xe3\x80\x80");
  EXPECT_EQ(trim_ascii_space("a b"), "a b");
  EXPECT_EQ(trim_ascii_space(" \t "), "");
  EXPECT_EQ(trim_ascii_space(""), "");
}

TEST(Utf8, LossyConversionReplacesEachIllFormedPart) {
  EXPECT_EQ(to_valid_utf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
  // FF can start no sequence and 80 is only a continuation byte, so each gets its own replacement.
  EXPECT_EQ(to_valid_utf8("\xff\x80"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(to_valid_utf8("\xe4\xb8x"), "\xef\xbf\xbd" "x");  // truncated sequence: one replacement
  EXPECT_EQ(to_valid_utf8("\xe4\xb8\xad"), "\xe4\xb8\xad");
  // Valid runs around and between the bad bytes come through whole.
  EXPECT_EQ(to_valid_utf8("ab \xc3\xa9 cd\xff\xc3\xa9" "ef\xc3"), "ab \xc3\xa9 cd\xef\xbf\xbd\xc3\xa9" "ef\xef\xbf\xbd");
}

}  // namespace
}  // namespace garvik::platform::text
