/*
 * Runs the preflight against a local HTTP server that plays the proxy and answers both probes from
 * a script, so no outside host is contacted. The cases cover the skip rule, the outcomes that need
 * no request, each way a probe can end, and a proxy that no longer listens. Besides the result
 * they check the printed text and, for the scripted outcomes, how many requests arrived, which
 * shows where the preflight stopped.
 */
#include "console/proxy_preflight.h"

#include <atomic>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/server.h"
#include "platform/image/canvas.h"
#include "platform/image/jpeg.h"

namespace garvik::console {
namespace {

namespace http = platform::http;
using ::testing::HasSubstr;

// A stand-in proxy that answers every request itself: the connectivity check and the tile with scripted answers.
struct ScriptedProxy {
  http::ServerResponse check;
  http::ServerResponse tile;
  // Atomic because the handler may run on another thread than the test that reads the count.
  std::atomic<int> requests{0};
  // Declared last and so destroyed first: the server goes away before the answers and the counter
  // its handler uses.
  std::unique_ptr<http::Server> server;

  ScriptedProxy() {
    // The handler captures `this` and picks the answer when a request comes in, so a test can set
    // `check` and `tile` after construction.
    server = *http::Server::start({}, [this](const http::ServerRequest& request) {
      ++requests;
      return request.target.find("generate_204") != std::string::npos ? check : tile;
    });
  }
};

http::ServerResponse answer(std::uint16_t status, std::string body = {}) {
  http::ServerResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// A real encoded image, because the preflight decodes the tile body before it passes.
std::string small_jpeg() {
  auto image = platform::image::RgbImage::create(8, 8);
  auto bytes = platform::image::encode_jpeg(*image, 90);
  return {bytes->begin(), bytes->end()};
}

// Endpoints on 127.0.0.2 count as remote for the skip rule; the scripted proxy answers for them.
platform::process::FixedEnvironment remote_endpoints() {
  // Only the first template is on loopback; the skip rule needs both, so the probes run.
  return {{"GARVIK_PHOTO_META_URL_TEMPLATE", "http://127.0.0.1:9/meta?panoid={panoid}"},
          {"GARVIK_TILE_URL_TEMPLATE", "http://127.0.0.2:9/tile?panoid={panoid}&zoom={zoom}&x={x}&y={y}"},
          {"GARVIK_CONNECTIVITY_CHECK_URL", "http://127.0.0.2:9/generate_204"}};
}

TEST(ProxyPreflight, LoopbackEndpointsSkipEverything) {
  // The second pair covers surrounding whitespace, capitals, an IPv6 host with a port and a query
  // right after the path.
  const std::pair<std::string, std::string> loopback[] = {
      {"http://127.0.0.1:1/m", "http://127.0.0.1:1/t"},
      {" http://LOCALHOST:1/m\n", "http://[::1]:1/t?{panoid}"},
  };
  for (const auto& [meta, tile] : loopback) {
    platform::process::FixedEnvironment env{{"GARVIK_PHOTO_META_URL_TEMPLATE", meta}, {"GARVIK_TILE_URL_TEMPLATE", tile}};
    EXPECT_TRUE(uses_loopback_benchmark_endpoints(env)) << meta << " " << tile;
    std::ostringstream out;
    // Port 0 would be an error on its own; success here shows that the skip is decided first.
    auto proxy = proxy_preflight({"google", 0, 20}, env, out);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(*proxy, std::nullopt);
    EXPECT_EQ(out.str(), "proxy preflight skipped for loopback benchmark endpoints\n");
  }
  // One remote host, an empty template and a missing scheme: each is enough to rule out the skip.
  const std::pair<std::string, std::string> not_loopback[] = {
      {"http://127.0.0.1:1/m", "http://127.0.0.2:1/t"},
      {"http://127.0.0.1:1/m", ""},
      {"127.0.0.1:1/m", "http://127.0.0.1:1/t"},
  };
  for (const auto& [meta, tile] : not_loopback) {
    platform::process::FixedEnvironment env{{"GARVIK_PHOTO_META_URL_TEMPLATE", meta}, {"GARVIK_TILE_URL_TEMPLATE", tile}};
    EXPECT_FALSE(uses_loopback_benchmark_endpoints(env)) << meta << " " << tile;
  }
}

TEST(ProxyPreflight, WithoutProbes) {
  platform::process::FixedEnvironment env;
  std::ostringstream out;
  EXPECT_EQ(proxy_preflight({"google", std::nullopt, 20}, env, out).value(), std::nullopt);
  EXPECT_EQ(out.str(), "");
  // The port is checked before the provider, so port 0 fails here too.
  EXPECT_EQ(proxy_preflight({"mapillary", 0, 20}, env, out).error().message(), "proxy port must be between 1 and 65535");
  EXPECT_EQ(proxy_preflight({"mapillary", 7890, 20}, env, out).value(), "http://127.0.0.1:7890");
  EXPECT_EQ(out.str(), "proxy preflight passed: http://127.0.0.1:7890\n");
}

TEST(ProxyPreflight, ProbeOutcomes) {
  struct Case {
    http::ServerResponse check;
    http::ServerResponse tile;
    std::string message;  // empty: passes
    // 1 means the connectivity check already ended the preflight, 2 that the tile was requested as
    // well.
    int requests;
  };
  const Case cases[] = {
      {answer(204), answer(200, small_jpeg()), "", 2},
      {answer(200), answer(200, small_jpeg()), "", 2},
      {answer(407), answer(200, small_jpeg()), "proxy {} requires authentication", 1},
      {answer(404), answer(200), "proxy {} reached Google connectivity check, but it returned HTTP 404 Not Found", 1},
      {answer(204), answer(407), "proxy {} requires authentication", 2},
      {answer(204), answer(599), "proxy {} reached a real Street View tile, but it returned HTTP 599 <unknown status code>",
       2},
      {answer(204), answer(200, "<html>blocked</html>"), "Street View proxy probe did not return a decodable image", 2},
  };
  for (const auto& c : cases) {
    ScriptedProxy proxy;
    proxy.check = c.check;
    proxy.tile = c.tile;
    const std::string url = proxy.server->url();
    std::ostringstream out;
    // The timeout of 1 second is raised to 5 by the preflight.
    auto result = proxy_preflight({"google", proxy.server->port(), 1}, remote_endpoints(), out);
    if (c.message.empty()) {
      ASSERT_TRUE(result) << result.error().chain();
      EXPECT_EQ(*result, url);
      EXPECT_EQ(out.str(), "proxy preflight passed: " + url + "\n");
    } else {
      ASSERT_FALSE(result);
      // Messages without "{}" simply ignore the extra argument, so one call serves all the cases.
      EXPECT_EQ(result.error().message(), fmt::format(fmt::runtime(c.message), url));
      EXPECT_EQ(out.str(), "");
    }
    EXPECT_EQ(proxy.requests, c.requests) << c.message;
  }
}

TEST(ProxyPreflight, DeadProxyNamesTheConnectivityCheckWithTheCause) {
  // Starting a server and destroying it yields a port that was just free, where nothing should be
  // listening any more.
  std::uint16_t port = 0;
  {
    ScriptedProxy closed;
    port = closed.server->port();
  }
  std::ostringstream out;
  auto result = proxy_preflight({"google", port, 1}, remote_endpoints(), out);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            fmt::format("proxy http://127.0.0.1:{} could not reach Google connectivity check", port));
  // The transport error must survive as the single cause under the message.
  EXPECT_EQ(result.error().causes().size(), 1u);
}

}  // namespace
}  // namespace garvik::console
