/*
 * Makes 1000 UUIDs, checks the form of each one and expects no repeats.
 */
#include "platform/text/uuid.h"

#include <gtest/gtest.h>

#include <set>


namespace garvik::platform::text {
namespace {

TEST(UuidTest, VersionFourFormAndNoRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    // Byte 8 begins at index 19; its top bits are forced to 10, which leaves only 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace garvik::platform::text
