#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace garvik::platform::http {
namespace {

TEST(StripUserinfo, RemovesOnlyTheCredentials) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"http://user:secret@127.0.0.1:7890", "http://127.0.0.1:7890"},
      {"http://user@proxy.local:8080/path?q=a@b", "http://proxy.local:8080/path?q=a@b"},
      {"socks5://u:p@w@host:1080", "socks5://host:1080"},
      {"user:pw@127.0.0.1:1", "127.0.0.1:1"},
      {"http://127.0.0.1:7890", "http://127.0.0.1:7890"},
      {"http://host/a@b", "http://host/a@b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_userinfo(c.in), c.out) << c.in;
}

TEST(EncodePathSegment, NothingLeavesItsSegment) {
  EXPECT_EQ(encode_path_segment("job_1-a~"), "job_1-a~");
  EXPECT_EQ(encode_path_segment("../workers/node_abc/pause?"), "%2E%2E%2Fworkers%2Fnode_abc%2Fpause%3F");
  EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
  EXPECT_EQ(encode_path_segment("a b#\xc3\xa9"), "a%20b%23%C3%A9");
}

}  // namespace
}  // namespace garvik::platform::http
