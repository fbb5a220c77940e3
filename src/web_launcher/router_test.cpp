/*
 * Checks the router by calling route_request directly, without a socket. The fixture RouterTest
 * builds a context with a small built-in file tree, a fixed key and a sink that collects failure
 * texts; its helpers put a request together, and each test compares status, headers, body and,
 * where it matters, the collected failures. Requests come from a loopback peer unless a test names
 * another, so the key plays no part by default. Tests that need real files create them in the
 * temporary folder first. The plain tests at the end cover the type lookup and the query decoding
 * on their own.
 */
#include "web_launcher/router.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "platform/json/reader.h"

namespace garvik::web_launcher {
namespace {

namespace http = platform::http;
namespace json = platform::json;

constexpr std::string_view page = "<html><head><title>x</title></head><body></body></html>";
// What page must look like after the flag went in right before </head>. Tests compare whole bodies
// with it, so a second or misplaced flag would show.
constexpr std::string_view flagged_page =
    "<html><head><title>x</title><script>window.__GARVIK_WEB__ = true;</script></head><body></body></html>";
// The marker stands second on purpose, so the router has to find it behind another cookie.
constexpr std::string_view entered_cookie = "theme=dark; garvik_web_entered=1";

const platform::embed::EmbeddedFile embedded_files[] = {
    {"index.html", page},
    {"assets/index-BILLowRH.js", "console.log(1)"},
    {"assets/font.woff2", "woff2"},
};

// Copies the value, so the result outlives the reply and a temporary can be passed, as in
// header(get(...), ...).
std::optional<std::string> header(const http::ServerResponse& reply, std::string_view name) {
  auto found = http::find_header(reply.headers, name);
  return found ? std::optional<std::string>(*found) : std::nullopt;
}

// Reads with explicit offsets, which leaves the descriptor's own position alone. It ends at end of
// file or on a read error, and reply.file must not be null, so callers assert that first.
std::string file_contents(const http::ServerResponse& reply) {
  std::string out;
  char chunk[4096];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(reply.file->fd(), chunk, sizeof chunk, offset);
    if (n <= 0) break;
    out.append(chunk, std::size_t(n));
    offset += n;
  }
  return out;
}

class RouterTest : public garvik::testing::TempDirTest {
 protected:
  // Tests may change context_ afterwards, since send passes it anew with each request. Failures
  // are collected in failures_ instead of being printed to standard error.
  void SetUp() override {
    TempDirTest::SetUp();
    context_.services = std::make_shared<commands::Services>(1, environment_);
    context_.services->lan_probe = "127.0.0.1";
    context_.embedded = &tree_;
    context_.access.key = "0123456789abcdef0123456789abcdef";
    context_.access.host_names = {"localhost", "workstation"};
    context_.report_failure = [this](const std::string& text) { failures_.push_back(text); };
  }

  // Builds a request with an accepted Host and a loopback peer, so that a test states just what
  // differs. The target is taken as it is, query included.
  http::ServerResponse send(std::string method, std::string target, http::Headers headers = {}, std::string body = "",
                            std::string peer = "127.0.0.1:40000") {
    http::ServerRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.headers = {{"Host", "127.0.0.1:8790"}};
    for (auto& h : headers) {
      // A header of the same name replaces the one already there, which is how a test overrides
      // Host. The comparison is exact, so "host" would be added beside "Host".
      auto existing = std::find_if(request.headers.begin(), request.headers.end(),
                                   [&](const http::Header& e) { return e.name == h.name; });
      if (existing != request.headers.end()) {
        *existing = h;
      } else {
        request.headers.push_back(h);
      }
    }
    request.body = std::move(body);
    request.peer = std::move(peer);
    return route_request(context_, request);
  }

  http::ServerResponse get(std::string target, http::Headers headers = {}) {
    return send("GET", std::move(target), std::move(headers));
  }

  http::ServerResponse invoke(std::string body, http::Headers headers = {}) {
    // The default goes in front so that a Content-Type given by the test comes later and replaces
    // it in send.
    headers.insert(headers.begin(), {"Content-Type", "application/json"});
    return send("POST", "/api/invoke", std::move(headers), std::move(body));
  }

  static json::Value body_json(const http::ServerResponse& reply) {
    auto value = json::parse_value(reply.body);
    EXPECT_TRUE(value) << reply.body;
    // A body that does not parse is recorded as a test failure, and the null value lets the test
    // go on to its other checks.
    return value ? *value : json::Value();
  }

  // Setting dist_dir makes the router use this folder in place of tree_, although
  // context_.embedded stays set. The odd names serve the type lookup: an upper-case extension and
  // a file without one.
  void use_dist_dir() {
    put("dist/index.html", page);
    put("dist/assets/app.JS", "js");
    put("dist/assets/f.woff2", "w");
    put("dist/assets/LICENSE", "text");
    context_.dist_dir = (dir_ / "dist").string();
  }

  platform::embed::FileTree tree_{embedded_files};
  platform::process::FixedEnvironment environment_;
  RouterContext context_;
  std::vector<std::string> failures_;
};

// Covers the three ways to the page: the marker in the target, the cookie, and the same cookie
// under a lower-case header name.
TEST_F(RouterTest, IndexIsGatedByTheStartWindowOrTheEnteredCookie) {
  auto redirect = get("/");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(header(redirect, "Location"), "/?window=start");
  EXPECT_EQ(redirect.body, "");

  for (const auto& reply : {get("/?window=start"), get("/index.html", {{"Cookie", std::string(entered_cookie)}}),
                            get("/", {{"cookie", std::string(entered_cookie)}})}) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(header(reply, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(reply, "Cache-Control"), "no-store");
    EXPECT_EQ(reply.body, flagged_page);
  }
  // A redirect is a normal answer and must not show up as a failure.
  EXPECT_TRUE(failures_.empty());
}

TEST_F(RouterTest, AssetsFallBackToTheGatedIndex) {
  const http::Headers cookie = {{"Cookie", std::string(entered_cookie)}};
  auto script = get("/assets/index-BILLowRH.js?v=3");  // the query is ignored
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, "console.log(1)");
  EXPECT_EQ(header(script, "Content-Type"), "text/javascript; charset=utf-8");
  // The router strips the leading slashes; the doubled slash and the "." further inside are left
  // to the tree lookup, which must still find the file.
  EXPECT_EQ(get("//assets//./font.woff2").body, "woff2");

  // Without the cookie the fallback meets the same gate as "/", so a lost asset redirects instead
  // of giving 404.
  EXPECT_EQ(get("/assets/missing.js").status, 302);
  // Each of these fails the lookup for its own reason: no such name, a folder, a leading "./", a
  // "..", two dots within a name, and a route that exists just in the front end. With the cookie
  // they all end at the page.
  for (std::string target : {"/assets/missing.js", "/assets", "/./assets/font.woff2", "/assets/../index.html",
                             "/assets/a..b.js", "/deep/link/in/app"}) {
    auto reply = get(target, cookie);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.body, flagged_page) << target;
  }
}

TEST_F(RouterTest, FlagInjectionKeepsAFlaggedPageAndPrependsWithoutHead) {
  // The name in ordinary text is enough to leave the page untouched, even though no script sets
  // the flag.
  EXPECT_EQ(inject_web_mode_flag("<p>__GARVIK_WEB__</p></head>"), "<p>__GARVIK_WEB__</p></head>");
  EXPECT_EQ(inject_web_mode_flag("<body>x</body>"), std::string(web_mode_flag) + "<body>x</body>");
  // With two closing tags the flag goes before the first one and is put in once.
  EXPECT_EQ(inject_web_mode_flag("<head></head><head></head>"),
            "<head>" + std::string(web_mode_flag) + "</head><head></head>");
}

TEST_F(RouterTest, DistFolderServesFilesWithTheirTypes) {
  use_dist_dir();
  // The name must match the file as written, while the extension is compared in lower case, so
  // "app.JS" still counts as a script.
  EXPECT_EQ(header(get("/assets/app.JS"), "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(header(get("/assets/f.woff2"), "Content-Type"), "font/woff2");
  EXPECT_EQ(header(get("/assets/LICENSE"), "Content-Type"), "application/octet-stream");
  EXPECT_EQ(get("/assets/LICENSE").body, "text");
  // A folder cannot be read as a file, so the index answers.
  EXPECT_EQ(get("/assets", {{"Cookie", std::string(entered_cookie)}}).body, flagged_page);
}

// Goes through both sources of the page in turn. Each failure must give an empty 500 without
// headers, while the reason appears in failures_ alone.
TEST_F(RouterTest, MissingIndexPagesDropTheRequestAndReportWhy) {
  // tree_ still holds a good index.html here, so the 500 also shows that a configured folder is
  // not backed up by the built-in tree.
  context_.dist_dir = (dir_ / "nowhere").string();
  auto reply = get("/?window=start");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "");
  EXPECT_TRUE(reply.headers.empty());
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_[0], "读取 " + (dir_ / "nowhere").string() + "/index.html 失败: No such file or directory (os error 2)");

  // With the folder unset the router turns to the embedded tree, which is now replaced by one
  // without files.
  context_.dist_dir.reset();
  const platform::embed::FileTree empty;
  context_.embedded = &empty;
  EXPECT_EQ(get("/?window=start").status, 500);
  ASSERT_EQ(failures_.size(), 2u);
  EXPECT_EQ(failures_[1], "内置前端资源缺少 index.html（构建时未执行 npm run build）");
  // The redirect needs no page.
  EXPECT_EQ(get("/").status, 302);
}

// The query holds an unrelated parameter before the path and a second path after it, so the test
// also fixes that the first match is used.
TEST_F(RouterTest, FileRouteStreamsTheNamedFile) {
  const auto file = put("a b.txt", "hello");
  std::string encoded;
  // Encodes just what the test is about: '/' as %2F and the blank as '+'. Other characters of the
  // temporary path go in unchanged.
  for (char c : file.string()) encoded += c == '/' ? std::string("%2F") : c == ' ' ? std::string("+") : std::string(1, c);
  auto reply = get("/api/file?x=1&path=" + encoded + "&path=/etc/hostname");
  // These two must be assertions that stop the test, because file_contents dereferences
  // reply.file.
  ASSERT_EQ(reply.status, 200);
  ASSERT_TRUE(reply.file);
  EXPECT_EQ(file_contents(reply), "hello");
  EXPECT_EQ(header(reply, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(reply, "Cache-Control"), "no-store");
  EXPECT_EQ(header(reply, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(reply, "Content-Security-Policy"), "sandbox");
}

TEST_F(RouterTest, FileRouteRefusals) {
  // Nobody opens the writing end, so a blocking open for reading would wait forever and hang the
  // test.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const std::string dir = dir_.string();
  struct Case {
    std::string query;
    std::uint16_t status;
    std::string error;
  };
  // "pathx" shows that a parameter name must match in full, and "y" that a piece without '=' is
  // passed over. An empty path reaches open and fails there, while a stray '%' is kept and appears
  // unchanged in the message. A folder can be opened for reading, so it is the type check that
  // refuses it.
  const Case cases[] = {
      {"pathx=/etc/hostname&y", 400, "缺少 path 参数"},
      {"", 400, "缺少 path 参数"},
      {"path=", 404, "无法读取文件 : No such file or directory (os error 2)"},
      {"path=" + dir + "/none%", 404, "无法读取文件 " + dir + "/none%: No such file or directory (os error 2)"},
      {"path=" + dir + "/x%zz", 404, "无法读取文件 " + dir + "/x%zz: No such file or directory (os error 2)"},
      {"path=" + dir, 404, "无法读取文件 " + dir + ": not a regular file"},
      // Opening a FIFO must neither block nor stream it.
      {"path=" + dir + "/fifo", 404, "无法读取文件 " + dir + "/fifo: not a regular file"},
      {"path=/etc/hostname%00x", 404,
       std::string("无法读取文件 /etc/hostname") + '\0' + "x: file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    auto reply = get("/api/file?" + c.query);
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_EQ(body_json(reply), json::Value({{"error", c.error}})) << c.query;
    EXPECT_EQ(header(reply, "Content-Type"), "application/json");
  }
}

TEST_F(RouterTest, OnlyGetAndInvokePostsAreRouted) {
  // Method names are case-sensitive, hence "get" is refused too. PUT on /api/invoke gets 405 and
  // not 415, because the content type is checked for POST alone.
  for (auto [method, target] : {std::pair{"HEAD", "/"}, {"POST", "/api/file"}, {"PUT", "/api/invoke"},
                                {"DELETE", "/"}, {"OPTIONS", "/api/invoke"}, {"get", "/"}}) {
    auto reply = send(method, target);
    EXPECT_EQ(reply.status, 405) << method << " " << target;
    EXPECT_EQ(reply.body, R"({"error":"method not allowed"})");
  }
}

TEST_F(RouterTest, InvokeRepliesAndFailures) {
  // The extra argument shows that a command which takes none is not disturbed by it.
  auto version = invoke(R"({"cmd":"get_app_version","args":{"x":1}})");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, R"({"value":{"buildId":"","name":"Garvike","version":"0.4.2"}})");
  EXPECT_EQ(header(version, "Content-Type"), "application/json");
  EXPECT_EQ(header(version, "Cache-Control"), std::nullopt);

  // args may be left out, and a command without a result still answers with an explicit null
  // value.
  EXPECT_EQ(invoke(R"({"cmd":"show_main_window"})").body, R"({"value":null})");
  // All five are valid JSON but hold no usable command name: none at all, a number, an empty
  // string, an array and a bare string.
  for (std::string body : {"{}", R"({"cmd":7})", R"({"cmd":""})", "[]", R"("get_app_version")"}) {
    auto reply = invoke(body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body, R"({"error":"缺少 cmd"})") << body;
  }
  auto unknown = invoke(R"({"cmd":"Get_app_version"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(body_json(unknown), json::Value({{"error", "Command not available in web mode: Get_app_version"}}));
  // Command errors are answers to the client; nothing so far may have reached the failure sink.
  EXPECT_TRUE(failures_.empty());

  // A body that cannot be read gets the reason, whatever made it unreadable, and standard error shows it too.
  const std::string unreadable[] = {"{\"cmd\":", R"({"cmd":"get_app_version","args":{"x":"\ud800"}})",
                                    R"({"cmd":"get_app_version","args":{"x":"\udc00"}})",
                                    "{\"cmd\":\"get_app_version\",\"args\":{\"x\":\"\xff\xfe\"}}"};
  for (const auto& body : unreadable) {
    // Emptied for each body, so the size check below proves exactly one report per request.
    failures_.clear();
    auto broken = invoke(body);
    EXPECT_EQ(broken.status, 400) << body;
    auto error = body_json(broken);
    ASSERT_TRUE(error.contains("error")) << broken.body;
    EXPECT_TRUE(error["error"].get<std::string>().starts_with("请求体不是合法 JSON: ")) << broken.body;
    ASSERT_EQ(failures_.size(), 1u);
    // The client and the sink must get the same text, including any repair made to keep it valid
    // UTF-8.
    EXPECT_EQ(failures_[0], error["error"].get<std::string>());
  }
}

TEST_F(RouterTest, InvokeMustBeJsonFromThisOrigin) {
  const std::string body = R"({"cmd":"get_app_version"})";
  // A loopback peer is not excused from the content type, and leaving the header out is treated
  // like a wrong one.
  EXPECT_EQ(send("POST", "/api/invoke", {{"Content-Type", "text/plain"}}, body).status, 415);
  EXPECT_EQ(send("POST", "/api/invoke", {}, body).status, 415);
  // The type is matched without regard to case and may carry parameters.
  EXPECT_EQ(invoke(body, {{"Content-Type", "Application/JSON; charset=utf-8"}}).status, 200);
  EXPECT_EQ(invoke(body, {{"Origin", "http://127.0.0.1:8790"}}).status, 200);
  for (std::string origin : {"http://evil.example", "null", "http://127.0.0.1:9999", "https://127.0.0.1:8790"}) {
    auto reply = invoke(body, {{"Origin", origin}});
    EXPECT_EQ(reply.status, 403) << origin;
    EXPECT_TRUE(body_json(reply).contains("error"));
  }
}

TEST_F(RouterTest, HostMustNameThisMachine) {
  for (std::string host : {"127.0.0.1:8790", "127.0.0.1", "localhost:8790", "LOCALHOST", "workstation:8790",
                           "192.168.1.20:8790", "[::1]:8790", "[fe80::1]"}) {
    // An accepted Host leads on to the start-page redirect, so the test asks just that the answer
    // is not the refusal.
    EXPECT_NE(get("/", {{"Host", host}}).status, 403) << host;
  }
  // Besides foreign names this covers an allowed name used as a prefix, a port that is not a
  // number, an unclosed bracket, a bracketed word that is no address, a port without a host, and
  // an empty value.
  for (std::string host : {"evil.example", "evil.example:8790", "localhost.evil.example", "127.0.0.1:80x", "[::1",
                           "[nothost]:1", ":8790", ""}) {
    auto reply = get("/api/file?path=/etc/hostname", {{"Host", host}});
    EXPECT_EQ(reply.status, 403) << host;
    EXPECT_FALSE(reply.file);
  }
  // Built by hand because send puts in a Host header for each request.
  http::ServerRequest no_host;
  no_host.method = "GET";
  no_host.target = "/";
  no_host.peer = "127.0.0.1:1";
  EXPECT_EQ(route_request(context_, no_host).status, 403);
}

TEST_F(RouterTest, OtherMachinesNeedTheAccessKeyForTheApi) {
  const std::string body = R"({"cmd":"get_app_version"})";
  const http::Headers json_type = {{"Content-Type", "application/json"}};
  // Any peer that is not loopback will do; the port after the colon plays no part.
  const std::string lan_peer = "192.168.1.30:51000";

  auto refused = send("POST", "/api/invoke", json_type, body, lan_peer);
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(body_json(refused).contains("error"));
  EXPECT_EQ(send("GET", "/api/file?path=/etc/hostname", {}, "", lan_peer).status, 401);
  // A cookie of the right name with the wrong value is treated like none.
  EXPECT_EQ(send("POST", "/api/invoke", {json_type[0], {"Cookie", "garvik_key=wrong"}}, body, lan_peer).status, 401);

  // The banner's address carries the key; the index turns it into a cookie, also on its redirect.
  auto entry = send("GET", "/?key=" + context_.access.key, {}, "", lan_peer);
  EXPECT_EQ(entry.status, 302);
  EXPECT_EQ(header(entry, "Set-Cookie"), "garvik_key=" + context_.access.key + "; Path=/; HttpOnly; SameSite=Strict");
  // The start window is still shown with a wrong key, but no cookie is set, so later API calls
  // stay refused.
  EXPECT_EQ(header(send("GET", "/?window=start&key=nope", {}, "", lan_peer), "Set-Cookie"), std::nullopt);

  // The key cookie follows another one, so the lookup must go through the whole Cookie header.
  const http::Headers with_key = {json_type[0], {"Cookie", "a=b; garvik_key=" + context_.access.key}};
  EXPECT_EQ(send("POST", "/api/invoke", with_key, body, lan_peer).status, 200);
  // Loopback peers, IPv4 and IPv6 alike, need no key.
  for (std::string peer : {"127.0.0.1:1", "127.1.2.3:1", "::1:1", "::ffff:127.0.0.1:1"}) {
    EXPECT_EQ(send("POST", "/api/invoke", json_type, body, peer).status, 200) << peer;
  }
  EXPECT_EQ(send("POST", "/api/invoke", json_type, body, "::ffff:10.0.0.1:1").status, 401);
}

TEST_F(RouterTest, TheMapillaryTokenStaysOnThisMachine) {
  // Set after SetUp has handed environment_ to the services, so the test relies on the services
  // seeing later changes to it.
  environment_.set("MAPILLARY_ACCESS_TOKEN", "MLY|secret");
  const std::string body = R"({"cmd":"load_mapillary_token"})";
  const http::Headers with_key = {{"Content-Type", "application/json"}, {"Cookie", "garvik_key=" + context_.access.key}};
  EXPECT_EQ(body_json(send("POST", "/api/invoke", with_key, body, "127.0.0.1:1")), json::Value({{"value", "MLY|secret"}}));
  // Key and body are the same as above and the peer alone differs. The call still succeeds, but
  // its value is null.
  EXPECT_EQ(body_json(send("POST", "/api/invoke", with_key, body, "192.168.1.30:51000")), json::Value({{"value", nullptr}}));
}

TEST(MimeType, ByLowerCasedExtensionOfTheLastComponent) {
  // The last rows hold the edge cases: a dot in first place, a dot in a folder name, a double
  // extension judged by its last part, an empty extension, a byte outside ASCII and an empty path.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.js", "text/javascript; charset=utf-8"}, {"a.MJS", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},       {"x/index.html", "text/html; charset=utf-8"},
      {"a.json", "application/json"},             {"a.js.map", "application/json"},
      {"r.md", "text/plain; charset=utf-8"},      {"r.txt", "text/plain; charset=utf-8"},
      {"m.csv", "text/plain; charset=utf-8"},     {"i.svg", "image/svg+xml"},
      {"i.png", "image/png"},                     {"i.JPG", "image/jpeg"},
      {"i.jpeg", "image/jpeg"},                   {"i.gif", "image/gif"},
      {"i.webp", "image/webp"},                   {"favicon.ico", "image/x-icon"},
      {"f.woff", "font/woff"},                    {"f.woff2", "font/woff2"},
      {"f.ttf", "font/ttf"},                      {"f.otf", "font/otf"},
      {"m.wasm", "application/wasm"},             {"noext", "application/octet-stream"},
      {".png", "application/octet-stream"},       {"dir.png/file", "application/octet-stream"},
      {"a.tar.gz", "application/octet-stream"},   {"a.", "application/octet-stream"},
      {"a.\xff", "application/octet-stream"},     {"", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

TEST(QueryDecoding, PlusPercentAndStrayPercents) {
  // Hex digits count in either case, so %2F and %2f both give '/'.
  EXPECT_EQ(decode_query_value("%2Ftmp%2fa+b.txt"), "/tmp/a b.txt");
  EXPECT_EQ(decode_query_value("100%"), "100%");
  EXPECT_EQ(decode_query_value("%4"), "%4");
  // After a bad escape just the '%' is copied and reading goes on with the next character, so the
  // good escape behind it is still decoded.
  EXPECT_EQ(decode_query_value("%zz%41"), "%zzA");
  EXPECT_EQ(decode_query_value("a=b=c"), "a=b=c");
  // Decoding works byte by byte; the three bytes form one character only once they stand together
  // in the result.
  EXPECT_EQ(decode_query_value("%E4%B8%AD"), "中");
}

}  // namespace
}  // namespace garvik::web_launcher
