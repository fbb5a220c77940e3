/*
 * Exercises the listener, the banner and the choice of LAN address, using real sockets for the
 * first two. Ports are requested as 0 so that the tests do not depend on a particular port being
 * free. The address choice is also tested as a pure function over a table, which needs no network.
 */
#include "web_launcher/launcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace garvik::web_launcher {
namespace {

TEST(Listen, ABusyPortNamesTheBindTextThePortAndTheSystemText) {
  // Port 0 lets the system pick a free port, which getsockname then reveals. The socket stays open
  // until the end, so the second attempt meets a live listener and fails despite SO_REUSEADDR.
  auto first = listen_on("127.0.0.1", 0);
  ASSERT_TRUE(first) << first.error().message();
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(*first, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);

  auto second = listen_on("127.0.0.1", port);
  ASSERT_FALSE(second);
  // The number 98 is Linux's EADDRINUSE, so this text holds on that platform.
  EXPECT_EQ(second.error().message(),
            "无法监听 127.0.0.1:" + std::to_string(port) + " — Address already in use (os error 98)");
  ::close(*first);
}

// The option parser accepts "--port" as a bind value, so the mistake surfaces here, at name
// lookup. Only the start of the text is compared, because the rest is the resolver's own wording.
TEST(Listen, AnUnresolvableBindTextFails) {
  auto listener = listen_on("--port", 8790);
  ASSERT_FALSE(listener);
  EXPECT_TRUE(listener.error().message().starts_with("无法监听 --port:8790 — failed to lookup address information: "))
      << listener.error().message();
}

TEST(Banner, NamesTheSourceTheAddressesAndTheKeyOnlyOnTheLanLine) {
  LauncherOptions options;
  options.bind = "0.0.0.0";
  options.port = 0;
  // Declared before the launchers, so it is destroyed after them; they keep its address.
  const platform::embed::FileTree none;
  auto launcher = WebLauncher::start(options, none, std::make_shared<commands::Services>(1));
  ASSERT_TRUE(launcher) << launcher.error().message();
  const std::string port = std::to_string((*launcher)->port());
  const std::string key = (*launcher)->context().access.key;
  EXPECT_EQ(key.size(), 32u);
  const std::string tail =
      "  浏览器打开上述地址即可使用：启动页 → Quick Start / 下载项目，其余功能与桌面端一致。\n"
      "  传统终端界面可用 `garvik tui` 启动。\n";
  EXPECT_EQ((*launcher)->banner("192.168.1.20"), "Garvik Web GUI 已启动（内置前端资源）\n  本机访问:   http://127.0.0.1:" +
                                                     port + "\n  局域网访问: http://192.168.1.20:" + port +
                                                     "/?key=" + key + "\n" + tail);
  const std::string without_lan = "Garvik Web GUI 已启动（内置前端资源）\n  本机访问:   http://127.0.0.1:" + port + "\n" + tail;
  // A missing address and a loopback one must give the same text, without the LAN line and
  // therefore without the key.
  EXPECT_EQ((*launcher)->banner(std::nullopt), without_lan);
  EXPECT_EQ((*launcher)->banner("127.0.0.1"), without_lan);

  // Bound to loopback, the server does not answer at the LAN address: no LAN line, whatever was detected.
  options.bind = "127.0.0.1";
  auto local_only = WebLauncher::start(options, none, std::make_shared<commands::Services>(1));
  ASSERT_TRUE(local_only) << local_only.error().message();
  EXPECT_EQ((*local_only)->banner("192.168.1.20").find("局域网访问"), std::string::npos);

  // Present but empty: the banner must name a disk directory, with nothing after the space.
  options.dist_dir = "";
  auto from_disk = WebLauncher::start(options, none, std::make_shared<commands::Services>(1));
  ASSERT_TRUE(from_disk);
  EXPECT_TRUE((*from_disk)->banner(std::nullopt).starts_with("Garvik Web GUI 已启动（磁盘目录 ）\n"));
  // Each start makes its own key.
  EXPECT_NE((*from_disk)->context().access.key, key);
}

TEST(Banner, AdvertisesOnlyAnAddressTheServerListensOn) {
  const std::optional<std::string> lan = "192.168.1.20";
  const struct {
    std::string bind;
    std::optional<std::string> detected;
    std::optional<std::string> shown;
  } cases[] = {
      {"0.0.0.0", lan, lan},
      {"::", lan, lan},
      {"0.0.0.0", std::nullopt, std::nullopt},
      {"0.0.0.0", "127.0.0.1", std::nullopt},
      {"127.0.0.1", lan, std::nullopt},
      {"127.0.0.2", lan, std::nullopt},
      {"localhost", lan, std::nullopt},
      {"::1", lan, std::nullopt},
      {"10.0.0.5", lan, "10.0.0.5"},
      {"fd00::5", lan, "[fd00::5]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(advertised_lan_address(c.bind, c.detected), c.shown) << c.bind;
  }
}

}  // namespace
}  // namespace garvik::web_launcher
