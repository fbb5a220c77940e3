#include "core/text_map.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>

namespace garvik::core {
namespace {

// Random inserts, new values, erasures and lookups over a few thousand keys (an empty one and one longer than a block
// among them) answer as a plain map does, through every growth of the table and over erased slots.
TEST(TextMap, AnswersAsAPlainMapThroughGrowthAndErasure) {
  std::mt19937 random(67);
  std::vector<std::string> keys = {"", std::string((std::size_t{1} << 20) + 5, 'k')};
  for (int i = 0; i < 3000; ++i) keys.push_back("sub/" + std::to_string(i * 7919) + ".jpg");
  TextMap map;
  std::unordered_map<std::string, std::string> plain;
  for (int step = 0; step < 60000; ++step) {
    const std::string& key = keys[random() % keys.size()];
    switch (random() % 4) {
      case 0:
      case 1: {
        const std::string value = "Pano" + std::to_string(random() % 50);
        map.insert_or_assign(key, value);
        plain.insert_or_assign(key, value);
        break;
      }
      case 2:
        map.erase(key);
        plain.erase(key);
        break;
      default: {
        const auto found = map.find(key);
        const auto expected = plain.find(key);
        ASSERT_EQ(found.has_value(), expected != plain.end()) << step;
        if (found) {
          ASSERT_EQ(*found, expected->second) << step;
        }
      }
    }
    ASSERT_EQ(map.size(), plain.size()) << step;
  }
  std::unordered_map<std::string, std::string> listed;
  map.for_each([&](std::string_view key, std::string_view value) {
    EXPECT_TRUE(listed.emplace(key, value).second) << "listed twice";
  });
  EXPECT_EQ(listed, plain);
  for (const auto& key : keys) {
    const auto expected = plain.find(key);
    EXPECT_EQ(map.find(key), expected == plain.end() ? std::nullopt : std::optional<std::string_view>(expected->second));
  }
}

}  // namespace
}  // namespace garvik::core
