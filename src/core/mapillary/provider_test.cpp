/*
 * Runs the engine with real providers to pin down the order of its checks and how it picks a
 * provider by name.
 */
#include "core/mapillary/provider.h"

#include <gtest/gtest.h>

#include "core/engine.h"
#include "core/streetview_provider.h"

namespace garvik::core::mapillary {
namespace {

// The two "bing" rows fix the order: with mode "x" the mode is reported, and only with a valid
// mode does the unknown provider come up.
TEST(Engine, ChecksTheModeBeforeTheProviderThenTheProvidersOwnSettings) {
  const Engine engine(provider_list(streetview_provider(), mapillary_provider()));
  // Nothing is set in this environment, so the "mapillary" row has no token from either source.
  platform::process::FixedEnvironment environment;
  struct Case {
    std::string provider, mode, result;
  } cases[] = {
      {"google", "manual", "ok"},
      {"google", "Auto", "来源尺寸选择方式必须为 manual 或 auto"},
      {"bing", "auto", "不支持的数据来源：bing"},
      {"bing", "x", "来源尺寸选择方式必须为 manual 或 auto"},
      {"mapillary", "auto", "请输入 Mapillary Token，或设置 MAPILLARY_ACCESS_TOKEN"},
  };
  for (const auto& c : cases) {
    JobConfig config;
    config.provider = c.provider;
    config.source_size_mode = c.mode;
    auto r = engine.validate_source(config, environment);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.result) << c.provider << "/" << c.mode;
  }
}

TEST(Engine, InputsAreReadByTheNamedProviderOnly) {
  JobConfig config;
  config.inline_panoids = "AbCdEfGhIjK";
  const Engine both(provider_list(streetview_provider(), mapillary_provider()));
  EXPECT_EQ(both.load_inputs(config)->panoids, std::vector<std::string>{"AbCdEfGhIjK"});
  // Provider names are case-sensitive: "Google" is unknown although "google" is accepted.
  config.provider = "Google";
  EXPECT_EQ(both.load_inputs(config).error().message(), "不支持的数据来源：Google");

  config.provider = "mapillary";
  // The repeated id is kept once.
  config.inline_panoids = "1001\n1001";
  auto mapillary = both.load_inputs(config);
  ASSERT_TRUE(mapillary) << mapillary.error().message();
  EXPECT_EQ(mapillary->panoids, std::vector<std::string>{"1001"});
  // An engine knows just the providers in its list, so the same config now fails.
  const Engine street_view_only(provider_list(streetview_provider()));
  EXPECT_EQ(street_view_only.load_inputs(config).error().message(), "不支持的数据来源：mapillary");
}

}  // namespace
}  // namespace garvik::core::mapillary
