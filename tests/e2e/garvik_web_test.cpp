// Runs the garvik program as a user would and talks HTTP to it over loopback.

#include "tests/e2e/program.h"

namespace {

using namespace garvik::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Asking for help is answered like a mistake: the usage goes to standard error after "error: ",
// and the status is 1. Both streams are compared whole, so any extra line fails the case.
TEST_F(GarvikWeb, CommandLineMistakesAndHelpEndWithStatusOne) {
  const std::string usage =
      "用法: garvik [--port <端口>] [--bind <地址>] [--dist-dir <目录>]\n       garvik tui   # 启动传统终端界面\n\n"
      "默认以 Web GUI 方式启动并打印浏览器访问地址。";
  // In the last case port 1 is accepted and "tui" is refused, because that word selects the
  // dashboard only as the first argument. Port 0 lies just below the range the message names.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help"}, "error: " + usage + "\n"},
      {{"-h"}, "error: " + usage + "\n"},
      {{"--port", "0"}, "error: --port 需要 1-65535 的数字\n"},
      {{"--port"}, "error: --port 需要一个端口号\n"},
      {{"--port", "1", "tui"}, "error: 未知参数: tui\n" + usage + "\n"},
  };
  for (const auto& [args, text] : cases) {
    Program program(dir_, args);
    EXPECT_EQ(program.exit_code(), 1) << args[0];
    EXPECT_EQ(program.err(), text);
    EXPECT_EQ(program.out(), "");
  }
  // A first "tui" hands the whole command line to the dashboard launcher: "--port" is not the web options' to judge.
  Program tui(dir_, {"tui", "--port", "1"}, {{"GARVIK_TUI_SCRIPT", (dir_ / "missing.py").string()}});
  EXPECT_EQ(tui.exit_code(), 1);
  EXPECT_EQ(tui.err(), "error: GARVIK_TUI_SCRIPT does not point to a file\n");
}

TEST_F(GarvikWeb, ServesTheFrontEndFilesAndCommands) {
  // The title stands directly before the closing head tag, so the page compared below shows
  // exactly where the server inserts its script.
  write_all(dir_ / "dist/index.html", "<html><head><title>t</title></head><body></body></html>");
  write_all(dir_ / "dist/assets/app.js", "console.log('app')");
  // The file holds 2 MiB, too much for one small write. Multiplying by 7 runs through all 256 byte
  // values before repeating, so zero bytes and line ends occur too. It is no real PNG: the content
  // type has to come from the name.
  std::string image(2 << 20, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = char(i * 7);
  write_all(dir_ / "data/pano 1.png", image);
  start({"--dist-dir", (dir_ / "dist").string()});
  EXPECT_TRUE(program_->out().starts_with("Garvik Web GUI 已启动（磁盘目录 " + (dir_ / "dist").string() + "）\n" +
                                          "  本机访问:   http://127.0.0.1:" + std::to_string(port_) + "\n"))
      << program_->out();
  // Bound to loopback: no LAN address is advertised, since none would answer.
  EXPECT_EQ(program_->out().find("局域网访问"), std::string::npos) << program_->out();

  auto redirect = roundtrip(port_, get_request("/"));
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header("Location"), "/?window=start");

  auto page = roundtrip(port_, get_request("/?window=start"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body,
            "<html><head><title>t</title><script>window.__GARVIK_WEB__ = true;</script></head><body></body></html>");
  EXPECT_EQ(roundtrip(port_, get_request("/assets/app.js")).body, "console.log('app')");

  std::string encoded;
  // Encodes the path as a query value: a slash becomes %2F and a space a plus sign, so "data/pano
  // 1.png" turns into "data%2Fpano+1.png". The server has to undo both to find the file.
  for (char c : (dir_ / "data/pano 1.png").string()) encoded += c == '/' ? std::string("%2F") : c == ' ' ? "+" : std::string(1, c);
  auto file = roundtrip(port_, get_request("/api/file?path=" + encoded));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.header("Content-Type"), "image/png");
  EXPECT_EQ(file.header("Content-Length"), std::to_string(image.size()));
  // Compared as a condition, so that a failure does not print both 2 MiB texts.
  EXPECT_TRUE(file.body == image);

  auto empty = roundtrip(port_, invoke_request("{}"));
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"error":"缺少 cmd"})");

  auto version = roundtrip(port_, invoke_request(R"({"cmd":"get_app_version"})"));
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, R"({"value":{"buildId":"","name":"Garvike","version":"0.4.2"}})");

  auto unknown = roundtrip(port_, invoke_request(R"({"cmd":"open_window"})"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"error":"Command not available in web mode: open_window"})");

  auto broken = roundtrip(port_, invoke_request(R"({"cmd":"get_app_version","args":{"x":"\ud800"}})"));
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.body.starts_with(R"({"error":"请求体不是合法 JSON: )")) << broken.body;
  // The log line arrives by another way than the reply and may come later, so it is waited for.
  EXPECT_TRUE(await([&] { return program_->err().find("web: 请求处理失败: 请求体不是合法 JSON: ") != std::string::npos; }))
      << program_->err();

  // A client that waits for the interim reply before sending a large body.
  const std::string large = R"({"cmd":"get_app_version","args":{"pad":")" + std::string(3 << 20, 'x') + "\"}}";
  auto continued = roundtrip(port_, invoke_request(large, "Expect: 100-continue\r\n"));
  // The helper takes the first status line, the interim 100, as the reply's status. The final
  // answer, with its own status line, therefore sits in the body.
  EXPECT_EQ(continued.status, 100);
  EXPECT_NE(continued.body.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_TRUE(continued.body.ends_with(version.body));
}

TEST_F(GarvikWeb, RefusesForeignHostsAndCrossSitePosts) {
  start();
  // The connection comes over loopback like all the others; only the name in the Host header is
  // foreign, and that alone must lead to the refusal.
  auto foreign = roundtrip(port_, "GET /api/file?path=/etc/hostname HTTP/1.1\r\nHost: attacker.example:" +
                                     std::to_string(port_) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(foreign.status, 403);
  auto cross_site =
      roundtrip(port_, invoke_request(R"({"cmd":"stop_local_service"})", "Origin: https://attacker.example\r\n"));
  EXPECT_EQ(cross_site.status, 403);
  // A browser sends text/plain to another site without a preflight question, so the content type
  // is checked as well, and gets 415.
  auto form = roundtrip(port_, invoke_request(R"({"cmd":"cancel_metadata"})", "Content-Type: text/plain\r\n"));
  EXPECT_EQ(form.status, 415);
  // A foreign page embedding a local file, or probing whether a path exists.
  write_all(dir_ / "secret.txt", "s");
  const std::string file = "/api/file?path=" + (dir_ / "secret.txt").string();
  // Each header is sent without the other, so each must be enough by itself for a refusal.
  for (const std::string marks : {"Sec-Fetch-Site: cross-site\r\n", "Origin: https://attacker.example\r\n"}) {
    EXPECT_EQ(roundtrip(port_, get_request(file, marks)).status, 403) << marks;
  }
  // The same path is served when the mark says same-origin, so the refusals above came from the
  // headers and not from the file.
  EXPECT_EQ(roundtrip(port_, get_request(file, "Sec-Fetch-Site: same-origin\r\n")).body, "s");
  // The front end's own posts: Host with the port, and the matching Origin.
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  // The Origin has to match the Host including the port, so the same text is used for both.
  auto same_origin = roundtrip(port_, invoke_request(R"({"cmd":"get_app_version"})", "Origin: http://" + host + "\r\n", host));
  EXPECT_EQ(same_origin.status, 200);
}

TEST_F(GarvikWeb, BuiltInFrontEndOrItsMissingIndex) {
  start();
  EXPECT_NE(program_->out().find("（内置前端资源）"), std::string::npos);
  auto page = roundtrip(port_, get_request("/?window=start"));
  if (fs::exists(fs::path(GARVIK_WEB_DIST) / "index.html")) {
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("window.__GARVIK_WEB__"), std::string::npos);
  } else {
    // Without a built front end the browser gets an empty 500, and the reason is written to
    // standard error only.
    EXPECT_EQ(page.status, 500);
    EXPECT_EQ(page.body, "");
    EXPECT_TRUE(await([&] {
      return program_->err().find("web: 请求处理失败: 内置前端资源缺少 index.html（构建时未执行 npm run build）\n") !=
             std::string::npos;
    })) << program_->err();
  }
}

}  // namespace
