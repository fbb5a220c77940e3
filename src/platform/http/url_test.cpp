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

}  // namespace
}  // namespace garvik::platform::http
