/*
 * Exercises the Regex wrapper from compiling to reading groups: repeated matches, empty matches,
 * named groups, escaping, a pattern error and subjects that are not plain ASCII. The helper all()
 * reduces find_all to the matched texts so that whole results compare as lists.
 */
#include "platform/text/regex.h"

#include <gtest/gtest.h>

namespace garvik::platform::text {
namespace {

std::vector<std::string> all(const Regex& r, std::string_view s) {
  std::vector<std::string> out;
  for (const auto& m : r.find_all(s)) out.emplace_back(m.text());
  return out;
}

TEST(Regex, LeftmostLongestRunsWithoutOverlap) {
  auto runs = Regex::compile("[A-Za-z0-9_-]{10,}");
  ASSERT_TRUE(runs);
  // "short" and the other small words stay below the ten characters the pattern asks for.
  EXPECT_EQ(all(*runs, "see AbCdEfGhIjK2 here, x_y-z01234567 and short"),
            (std::vector<std::string>{"AbCdEfGhIjK2", "x_y-z01234567"}));
  EXPECT_TRUE(all(*runs, "").empty());
  auto empty = Regex::compile("a*");
  EXPECT_EQ(all(*empty, "baa").size(), 3u);  // "", "aa", "" — empty matches advance
}

TEST(Regex, NamedGroupsInlineFlagsAndEscapes) {
  auto r = Regex::compile(R"((?i)(?<stem>[^/]+?)\.depthmap\.(?<ext>png|json)$)");
  ASSERT_TRUE(r);
  // The stem may not contain a slash, so no match can start within "dir/" and the first one begins
  // at "AbC".
  auto m = r->find("dir/AbC.DepthMap.PNG");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group("stem"), "AbC");
  EXPECT_EQ(m->group("ext"), "PNG");
  EXPECT_EQ(m->group("nope"), std::nullopt);

  auto literal = Regex::compile("^" + regex_escape("a.b(1)*[x]{2}") + "$");
  ASSERT_TRUE(literal);
  EXPECT_TRUE(literal->matches("a.b(1)*[x]{2}"));
  // An unescaped dot would have accepted the X.
  EXPECT_FALSE(literal->matches("aXb(1)*[x]{2}"));

  auto bad = Regex::compile("(unclosed");
  ASSERT_FALSE(bad);
  // The missing parenthesis is noticed only at the end of the pattern, after its 9 characters.
  EXPECT_NE(bad.error().message().find("invalid pattern at offset 9"), std::string::npos);
}

TEST(Regex, UnicodeAndInvalidUtf8Subjects) {
  auto r = Regex::compile(R"(\w+)");
  EXPECT_EQ(all(*r, "中文 ab"), (std::vector<std::string>{"中文", "ab"}));
  // The literal is split because "\xffcd" would be read as one long hex escape.
  EXPECT_EQ(all(*r, "ab\xff" "cd"), (std::vector<std::string>{"ab", "cd"}));
}

}  // namespace
}  // namespace garvik::platform::text
