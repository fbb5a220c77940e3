/*
 * Fixes which version replies are accepted and the exact wording and column of the error for those
 * refused. A table of bodies goes through read_server_version_response_text, and a fuller reply is
 * then checked field by field.
 */
#include "core/server_version.h"

#include <gtest/gtest.h>

namespace garvik::core {
namespace {

TEST(ServerVersionText, EveryKeyOptional) {
  // The object form may leave out keys and carry unknown ones. The array form is positional and
  // needs all six places, where null stands for an absent value, so five elements fail.
  struct Case {
    std::string_view body, result;
  } cases[] = {
      {"{}", "ok"},
      {R"({"name":null,"other":{"x":[1,2]}})", "ok"},
      {R"({"features":["area-metadata","area-jobs"],"startedAtMillis":1700000000000})", "ok"},
      {R"({"features":"area-metadata"})", "invalid type: string \"area-metadata\", expected a sequence at line 1 column 27"},
      {R"({"startedAtMillis":1.7e12})", "invalid type: floating point `1.7e12`, expected i64 at line 1 column 25"},
      {R"({"areaMetadata":{"concurrency":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 33"},
      {R"({"areaMetadata":"x"})", "invalid type: string \"x\", expected struct ServerAreaMetadataStatus at line 1 column 19"},
      {R"(["n","v","b",5,[],null])", "ok"},
      {R"(["n","v","b",5,[]])", "invalid length 5, expected struct ServerVersionResponse with 6 elements at line 1 column 18"},
      {R"({"version":1})", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 20"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"null", "invalid type: null, expected struct ServerVersionResponse at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = read_server_version_response_text(c.body);
    // Success is reduced to "ok", so a single string comparison covers accepted and refused bodies
    // alike.
    EXPECT_EQ(r ? "ok" : r.error().message(), c.result) << c.body;
  }
  auto reply = read_server_version_response_text(
      R"({"name":"svc","features":["area-metadata","area-jobs"],"startedAtMillis":1700000000000,)"
      R"("areaMetadata":{"concurrency":8}})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->features->size(), 2u);
  EXPECT_EQ(reply->started_at_millis, 1700000000000);
  // Keys missing inside the nested object stay nullopt, which is distinct from 0 or an empty list.
  EXPECT_EQ(reply->area_metadata, (ServerAreaMetadataStatus{8, std::nullopt, std::nullopt}));
  EXPECT_EQ(reply->version, std::nullopt);
}

}  // namespace
}  // namespace garvik::core
