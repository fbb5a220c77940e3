/*
 * Pins the folder under HOME, the precedence of XDG_DATA_HOME over it, and the exact error text
 * when the environment names neither.
 */
#include "service/app_data_dir.h"

#include <gtest/gtest.h>

namespace garvik::service {
namespace {

using platform::process::FixedEnvironment;

TEST(AppDataDir, UnderTheUserDataFolder) {
  EXPECT_EQ(app_data_dir(FixedEnvironment{{"HOME", "/home/u"}}), "/home/u/.local/share/Garvik");
  EXPECT_EQ(app_data_dir(FixedEnvironment{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}}), "/data/Garvik");
  auto none = app_data_dir(FixedEnvironment{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "无法解析 Garvik 数据目录");
}

}  // namespace
}  // namespace garvik::service
