/*
 * Checks the URL and pairing rules against tables of inputs and expected results, from joining and
 * trimming up to the whole chain behind a write call. The last two tests cover how a controller's
 * reply becomes a JSON value or an error text, using Response values filled in by hand.
 */
#include "service/service_url.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/http/client.h"
#include "service/service_client.h"

namespace garvik::service {
namespace {

TEST(ServiceUrl, JoinsWithExactlyOneSlash) {
  EXPECT_EQ(join_service_url("http://h:1/", "/v1/x"), "http://h:1/v1/x");
  EXPECT_EQ(join_service_url("http://h:1///", "v1"), "http://h:1/v1");
  // An empty path still gets its slash.
  EXPECT_EQ(join_service_url("http://h:1", ""), "http://h:1/");
  EXPECT_EQ(normalize_service_url(" http://127.0.0.1:9/// "), "http://127.0.0.1:9");
  EXPECT_EQ(normalize_service_url(" ftp://x/ "), "ftp://x");
}

TEST(ServiceUrl, LoopbackHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},   {"LocalHost", true},     {" [::1] ", true},   {"::1", true},
      {"[[::1]]", true},     {"127.0.0.1", true},     {"127.255.3.4", true}, {"localhost.", false},
      {"0.0.0.0", false},    {"::ffff:127.0.0.1", false}, {"192.168.1.10", false}, {"example.com", false},
      {"", false},           {"127.1", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

TEST(ServiceUrl, PairingCodes) {
  EXPECT_EQ(validate_pairing_code("  ab-_ "), "ab-_");
  EXPECT_TRUE(validate_pairing_code(std::string(64, 'x')));
  // Three and 65 characters sit just outside the limits. The last text is long enough but fails on
  // the bytes of its accented letter.
  for (std::string bad : {std::string("abc"), std::string(65, 'x'), std::string("ab cd"), std::string("abcdé")}) {
    auto refused = validate_pairing_code(bad);
    // ASSERT leaves the test here, because reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "Pairing code must be 4-64 ASCII letters, numbers, hyphens, or underscores.");
  }

  using Code = std::expected<std::optional<std::string>, Error>;
  // Success without a code and a refusal are different outcomes, so the whole expected value is
  // compared.
  EXPECT_EQ(pairing_code_for_controller("127.0.0.1", std::nullopt), Code(std::nullopt));
  EXPECT_EQ(pairing_code_for_controller("127.0.0.1", "  "), Code(std::nullopt));
  EXPECT_EQ(pairing_code_for_controller("127.0.0.1", " CODE1 "), Code("CODE1"));
  auto remote = pairing_code_for_controller("192.168.1.10", std::nullopt);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().message(), "连接远程主控需要填写配对码");
  // An invalid code is never dropped in favour of the loopback exception.
  EXPECT_FALSE(pairing_code_for_controller("127.0.0.1", "x"));
}

TEST(ServiceUrl, HostsAsABrowserParsesThem) {
  const std::pair<const char*, const char*> hosts[] = {
      {"http://127.0.0.1:8787", "127.0.0.1"},
      {"HTTP://LocalHost:1/x", "localhost"},
      {"http://user:pw@10.0.0.2", "10.0.0.2"},
      {"http://[0:0::1]:9", "[::1]"},
      {"http://127.1:9", "127.0.0.1"},
      {"http://0x7f.1", "127.0.0.1"},
      {"localhost:8787", ""},  // the scheme is "localhost"; there is no host
      {"foo://Host/x", "Host"},
  };
  for (const auto& [url, host] : hosts) {
    auto parsed = url_host(url);
    ASSERT_TRUE(parsed) << url << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, host) << url;
  }
  // "99999" has an allowed length but exceeds 65535, and 256 does not fit the single byte left to
  // a fourth IPv4 part.
  for (const char* bad : {"127.0.0.1:8787", "", "http://", "http://h:99999", "http://[::1", "http://1.2.3.256"}) {
    EXPECT_FALSE(url_host(bad)) << bad;
  }
  auto refused = pairing_for_write_call("127.0.0.1:8787", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("控制服务地址无效：")) << refused.error().message();
  // This URL parses, so the refusal comes from the pairing rule and not from the URL error above.
  auto hostless = pairing_for_write_call("localhost:8787", std::nullopt);
  ASSERT_FALSE(hostless);
  EXPECT_EQ(hostless.error().message(), "连接远程主控需要填写配对码");
}

TEST(ServiceReply, StatusBodyAndJson) {
  platform::http::Response response;
  response.status = 404;
  response.body = "no such worker";
  EXPECT_EQ(read_service_reply(response, std::nullopt).error().message(), "Service returned 404 Not Found: no such worker");
  // A status without a known name keeps the message's shape, and an empty body leaves the text
  // ending in a colon and a blank.
  response.status = 599;
  response.body = "";
  EXPECT_EQ(read_service_reply(response, std::nullopt).error().message(),
            "Service returned 599 <unknown status code>: ");
  response.status = 200;
  // The body is still empty here, so a successful status alone does not make a reply valid.
  EXPECT_TRUE(read_service_reply(response, std::nullopt).error().message().starts_with("Service response is invalid: "));
  // A JSON null between blanks is a real value and must not be mistaken for a failed reply.
  response.body = " null ";
  auto null_value = read_service_reply(response, std::nullopt);
  ASSERT_TRUE(null_value);
  EXPECT_TRUE(null_value->is_null());
}

TEST(ServiceReply, ShownBodiesAreCappedAndNeverCarryTheCode) {
  platform::http::Response response;
  response.status = 403;
  // The code appears twice, once inside the error text and once in another field, so hiding only
  // the first would fail the check below.
  response.body = R"({"error":"bad code SECRET-1","echo":"SECRET-1"})";
  const std::string text = read_service_reply(response, "SECRET-1").error().message();
  EXPECT_EQ(text.find("SECRET-1"), std::string::npos) << text;
  // The bound leaves room for a note beside the cut text; it does not fix the exact cap.
  EXPECT_LT(shown_reply_body(std::string(100000, 'x'), std::nullopt).size(), 5000u);
}

}  // namespace
}  // namespace garvik::service
