#include "platform/text/keyed_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace garvik::platform::text {
namespace {

// The reference vectors of SipHash-2-4: key 00 01 .. 0f, messages 00 01 .. of each length. Lengths 0, 7, 8 and 15
// cover an empty text, a tail alone, whole words alone and both.
TEST(KeyedHashTest, MatchesTheReferenceVectors) {
  const HashKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  std::string message;
  for (char c = 0; c < 15; ++c) message.push_back(c);
  EXPECT_EQ(keyed_hash("", key), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(keyed_hash(std::string_view(message).substr(0, 1), key), 0x74f839c593dc67fdull);
  EXPECT_EQ(keyed_hash(std::string_view(message).substr(0, 8), key), 0x93f5f5799a932462ull);
  EXPECT_EQ(keyed_hash(message, key), 0xa129ca6149be45e5ull);
}

// Texts found to meet in the library's fixed-seed string hash (and, the second pair, in FNV-1a 32) stay apart.
TEST(KeyedHashTest, TextsThatMeetInTheLibrarysHashStayApart) {
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"TintPairAAAAAAAAZZZZZZZZxxxxColl", "TintqAr-q6VlS53TcQhblJ00xxxxColl"},
      {"TintzEW6TwT8MQt3JkwgmsKExxxxColl.jpg", "Tint-qvxEOaOCvkIRH5mWDMdxxxxColl.jpg"},
  };
  for (const auto& [a, b] : pairs) {
    EXPECT_NE(keyed_hash(a), keyed_hash(b)) << a;
    EXPECT_EQ(keyed_hash(a), keyed_hash(a));
  }
}

}  // namespace
}  // namespace garvik::platform::text
