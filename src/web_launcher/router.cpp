/*
 * Turns one parsed HTTP request into one complete response, without keeping state between calls.
 * route_request first lets refuse_request turn the request away, then picks a handler by method
 * and path. Handlers return a RouteResult: an answer meant for the client, 4xx replies included,
 * travels as the value, while the error side carries text that goes to report and leaves the
 * client with an empty 500. An asset that cannot be found ends in serve_index, so deep links of
 * the front end still reach the page. RouterContext supplies the folder or built-in tree, the
 * access key and the failure sink.
 */
#include "web_launcher/router.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "platform/fs/file.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/utf8.h"
#include "web_launcher/dispatcher.h"

namespace garvik::web_launcher {

namespace http = platform::http;
namespace json = platform::json;

namespace {

using RouteResult = std::expected<http::ServerResponse, Error>;

constexpr std::string_view missing_embedded_index = "内置前端资源缺少 index.html（构建时未执行 npm run build）";

http::ServerResponse json_reply(std::uint16_t status, const json::Value& body) {
  http::ServerResponse reply;
  reply.status = status;
  reply.headers.push_back({"Content-Type", "application/json"});
  reply.body = json::write_compact(body);
  return reply;
}

http::ServerResponse json_error_reply(std::uint16_t status, std::string_view message) {
  return json_reply(status, json::Value{{"error", message}});
}

// The status is left at the default of ServerResponse, which callers rely on being the success
// status. no-store makes the browser ask again each time, so a changed file shows at the next
// load.
http::ServerResponse bytes_reply(std::string bytes, std::string_view content_type) {
  http::ServerResponse reply;
  reply.headers.push_back({"Content-Type", std::string(content_type)});
  reply.headers.push_back({"Cache-Control", "no-store"});
  reply.body = std::move(bytes);
  return reply;
}

// A request that failed before it was answered: the client learns only that.
http::ServerResponse dropped_reply() {
  http::ServerResponse reply;
  reply.status = 500;
  return reply;
}

// Returns -1 for a character that is not a hex digit, so callers must test for >= 0 before doing
// arithmetic with the result.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---------------------------------------------------------------------------------------------------------------
// Index page and assets.

bool is_cookie_header(std::string_view name) {
  constexpr std::string_view cookie = "cookie";
  if (name.size() != cookie.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Setting bit 0x20 folds ASCII upper case to lower: 'C' (0x43) becomes 'c' (0x63). As each
    // character compared against is a lower-case letter, just its two cases can match.
    if ((name[i] | 0x20) != cookie[i]) return false;
  }
  return true;
}

// Turns a valid key=... query piece into the cookie that refuse_request later looks for on /api/
// paths. A wrong or absent key adds no header and is no error here. The piece is compared as it
// stands in the URL, without percent decoding.
void add_access_cookie(const RouterContext& context, std::string_view query, http::ServerResponse& reply) {
  // The <= lets an empty query or a trailing '&' yield one empty piece; substr at exactly size()
  // is allowed. When no '&' is left, end is size(), start becomes size() + 1 and the loop stops.
  for (std::size_t start = 0; start <= query.size();) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, end - start);
    if (piece.starts_with("key=") && key_matches(context.access, piece.substr(4))) {
      reply.headers.push_back({"Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict",
                                                         access_cookie_name, context.access.key)});
      return;
    }
    start = end + 1;
  }
}

// Shows the page once the visitor has passed the start window, known by the marker in the target
// or by the cookie; otherwise redirects there. Since serve_asset falls back to this function, the
// target may be a path other than "/".
RouteResult serve_index(const RouterContext& context, const http::ServerRequest& request, std::string_view query) {
  bool entered = request.target.find("window=start") != std::string::npos;
  for (const auto& header : request.headers) {
    if (is_cookie_header(header.name) && header.value.find("garvik_web_entered=1") != std::string::npos) entered = true;
  }
  if (!entered) {
    http::ServerResponse redirect;
    redirect.status = 302;
    redirect.headers.push_back({"Location", "/?window=start"});
    // The Location does not carry the key along, so a visitor arriving with /?key=... must get the
    // cookie on this redirect or the key would be lost.
    add_access_cookie(context, query, redirect);
    return redirect;
  }

  std::string page;
  // A configured folder takes full precedence: if its index.html cannot be read, the request fails
  // instead of falling back to the built-in tree.
  if (context.dist_dir) {
    auto text = platform::fs::read_text_file(std::filesystem::path(*context.dist_dir) / "index.html");
    if (!text) {
      return std::unexpected(Error(fmt::format("读取 {}/index.html 失败: {}", *context.dist_dir, text.error().message())));
    }
    page = std::move(*text);
  } else {
    auto bytes = context.embedded ? context.embedded->find("index.html") : std::nullopt;
    if (!bytes) return std::unexpected(Error(std::string(missing_embedded_index)));
    const std::size_t invalid = platform::text::first_invalid_utf8(*bytes);
    // The position equals the size when the whole text is valid, so any smaller value is the
    // offset of the first bad byte.
    if (invalid != bytes->size()) {
      return std::unexpected(Error(fmt::format("invalid utf-8 sequence from index {}", invalid)));
    }
    page = std::string(*bytes);
  }
  auto reply = bytes_reply(inject_web_mode_flag(std::move(page)), "text/html; charset=utf-8");
  add_access_cookie(context, query, reply);
  return reply;
}

// Looks the path up as a file and hands over to serve_index when nothing can be read, so this
// function has no 404 of its own. The path is used without percent decoding.
RouteResult serve_asset(const RouterContext& context, const http::ServerRequest& request, std::string_view path,
                        std::string_view query) {
  std::string_view relative = path;
  while (relative.starts_with('/')) relative.remove_prefix(1);
  // Leading slashes had to go first, because joining a filesystem path with an absolute one
  // discards the folder on the left. Two dots anywhere rule a name out, so "a..b.js" gets the
  // index just as "../x" does.
  if (relative.empty() || relative.find("..") != std::string_view::npos) return serve_index(context, request, query);
  std::optional<std::string> bytes;
  if (context.dist_dir) {
    auto read = platform::fs::read_file(std::filesystem::path(*context.dist_dir) / std::string(relative));
    if (read) bytes = std::move(*read);
  } else if (context.embedded) {
    if (auto found = context.embedded->find(relative)) bytes = std::string(*found);
  }
  if (!bytes) return serve_index(context, request, query);
  return bytes_reply(std::move(*bytes), mime_type_for(relative));
}

// ---------------------------------------------------------------------------------------------------------------
// Files named by the client.

std::optional<std::string_view> query_parameter(std::string_view query, std::string_view key) {
  // The first match wins: in "x=1&path=a&path=b" the result is "a". A piece without '=' is
  // skipped, and "path=" yields an empty view, which differs from nullopt. The value comes back
  // undecoded and points into the query.
  for (std::size_t start = 0; start <= query.size();) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, end - start);
    const std::size_t equals = piece.find('=');
    if (equals != std::string_view::npos && piece.substr(0, equals) == key) return piece.substr(equals + 1);
    start = end + 1;
  }
  return std::nullopt;
}

// Opens the file named by the client and attaches the descriptor to the reply, so the content is
// not loaded into memory here. Refusals are 404 replies with a reason, not route errors, and so do
// not reach report.
RouteResult serve_file(std::string_view query) {
  const auto raw = query_parameter(query, "path");
  if (!raw) return json_error_reply(400, "缺少 path 参数");
  // Decoding can produce bytes that are not UTF-8, and the path is quoted in JSON error replies,
  // so it is made valid first. The same repaired string is the one opened.
  const std::string path = platform::text::to_valid_utf8(decode_query_value(*raw));
  auto refuse = [&](std::string_view reason) {
    return json_error_reply(404, fmt::format("无法读取文件 {}: {}", path, reason));
  };
  // The C library would silently cut the path at a NUL and open some other file.
  if (path.find('\0') != std::string::npos) return refuse("file name contained an unexpected NUL byte");
  // Non-blocking, so naming a FIFO cannot hang the request before the type check below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return refuse(platform::fs::os_error_text(errno));
  // The descriptor is handed to the FileBody before the checks below, which is why their early
  // returns contain no close.
  auto file = std::make_shared<http::FileBody>(fd);
  struct stat info {};
  // Asking the open descriptor rather than the path again means the type checked belongs to the
  // very file that will be streamed, even if the name is replaced meanwhile.
  if (::fstat(fd, &info) != 0) return refuse(platform::fs::os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return refuse("not a regular file");
  http::ServerResponse reply;
  reply.headers.push_back({"Content-Type", std::string(mime_type_for(path))});
  reply.headers.push_back({"Cache-Control", "no-store"});
  // The file may be HTML or anything else. nosniff holds the browser to the declared type, and the
  // sandbox policy keeps scripts in the document from running with the launcher's own origin.
  reply.headers.push_back({"X-Content-Type-Options", "nosniff"});
  reply.headers.push_back({"Content-Security-Policy", "sandbox"});
  reply.file = std::move(file);
  return reply;
}

// ---------------------------------------------------------------------------------------------------------------
// Commands.

void report(const RouterContext& context, const std::string& text) {
  if (context.report_failure) {
    context.report_failure(text);
  } else {
    std::cerr << fmt::format("web: 请求处理失败: {}\n", text) << std::flush;
  }
}

// Every outcome is returned as a value, so a failed command reaches the client as a 400 with its
// message and never becomes the empty 500.
RouteResult invoke(const RouterContext& context, const http::ServerRequest& request) {
  auto body = json::parse_value(request.body);
  if (!body) {
    // The sender's mistake, not the server's: it learns the reason (a lone surrogate, bytes that are not UTF-8, a
    // cut-off text), and standard error still shows it.
    const std::string reason =
        platform::text::to_valid_utf8(fmt::format("请求体不是合法 JSON: {}", body.error().message()));
    report(context, reason);
    return json_error_reply(400, reason);
  }
  std::string command;
  json::Value args;
  if (body->is_object()) {
    // A cmd that is not a string leaves command empty, so {"cmd":7} gets the same reply as a body
    // without cmd. Absent args stay a null value.
    if (auto it = body->find("cmd"); it != body->end() && it->is_string()) command = it->get<std::string>();
    if (auto it = body->find("args"); it != body->end()) args = std::move(*it);
  }
  if (command.empty()) return json_error_reply(400, "缺少 cmd");
  // By now command is a copy and args has been moved out, so nothing below needs the body. args is
  // in turn released only after the dispatch that uses it.
  json::release(*body);
  // Lets a command answer differently for a caller on another machine, even one that presented the
  // key.
  const commands::Caller caller{.on_this_machine = is_loopback_peer(request.peer)};
  auto result = dispatch_invoke(command, args, *context.services, caller);
  json::release(args);
  if (!result) return json_error_reply(400, result.error().message());
  return json_reply(200, json::Value{{"value", std::move(*result)}});
}

}  // namespace

// The result views a string literal and stays valid after path is gone. "/a/b.PNG" gives name
// "b.PNG", extension "png" and then image/png.
std::string_view mime_type_for(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  const std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  // A dot in first place marks a hidden file and not an extension, so ".png" counts as having
  // none.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return "application/octet-stream";
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},       {"html", "text/html; charset=utf-8"},
      {"json", "application/json"},             {"map", "application/json"},
      {"md", "text/plain; charset=utf-8"},      {"txt", "text/plain; charset=utf-8"},
      {"csv", "text/plain; charset=utf-8"},     {"svg", "image/svg+xml"},
      {"png", "image/png"},                     {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                   {"gif", "image/gif"},
      {"webp", "image/webp"},                   {"ico", "image/x-icon"},
      {"woff", "font/woff"},                    {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},                      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [known, type] : table) {
    if (extension == known) return type;
  }
  return "application/octet-stream";
}

std::string decode_query_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < value.size() && hex_digit(value[i + 1]) >= 0 && hex_digit(value[i + 2]) >= 0) {
      out.push_back(char(hex_digit(value[i + 1]) * 16 + hex_digit(value[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string inject_web_mode_flag(std::string page) {
  // The bare name anywhere in the page counts as already flagged, even in plain text.
  if (page.find("__GARVIK_WEB__") != std::string::npos) return page;
  const std::size_t head_end = page.find("</head>");
  page.insert(head_end == std::string::npos ? 0 : head_end, web_mode_flag);
  return page;
}

// The checks run from general to specific: Host, then the key for peers on other machines, then
// rules for single API routes. nullopt means no objection.
std::optional<http::ServerResponse> refuse_request(const RouterContext& context, const http::ServerRequest& request) {
  if (!host_allowed(context.access, request.header("Host"))) {
    return json_error_reply(403, "Host 不是本机地址，请求被拒绝");
  }
  const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  // The key is demanded just for /api/ paths, because a remote browser must be able to load the
  // index in order to receive the cookie.
  if (path.starts_with("/api/") && !is_loopback_peer(request.peer)) {
    auto cookie = cookie_value(request, access_cookie_name);
    if (!cookie || !key_matches(context.access, *cookie)) {
      return json_error_reply(401, "来自其他机器的访问需要访问密钥：请打开启动时显示的局域网地址（含 ?key=）");
    }
  }
  const auto host = request.header("Host").value_or("");
  if (request.method == "POST" && path == "/api/invoke") {
    // A plain HTML form cannot send this type, and a script on another site needs a CORS preflight
    // for it, which the router answers with 405.
    if (!is_json_content_type(request.header("Content-Type"))) {
      return json_error_reply(415, "命令请求必须是 Content-Type: application/json");
    }
    if (!origin_allowed(request.header("Origin"), host)) return json_error_reply(403, "拒绝来自其他网站的命令请求");
  }
  // A foreign page could embed local files, or learn from the answer whether a path exists.
  if (request.method == "GET" && path == "/api/file" &&
      (is_cross_site_fetch(request.header("Sec-Fetch-Site")) || !origin_allowed(request.header("Origin"), host))) {
    return json_error_reply(403, "拒绝来自其他网站的文件请求");
  }
  return std::nullopt;
}

// The branch order matters: /api/file must come before the general GET branch, which would take it
// for an asset name. Other GET paths under /api/ do end there and get the index.
http::ServerResponse route_request(const RouterContext& context, const http::ServerRequest& request) {
  if (auto refusal = refuse_request(context, request)) return std::move(*refusal);
  const std::string_view target = request.target;
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

  RouteResult result;
  if (request.method == "POST" && path == "/api/invoke") {
    result = invoke(context, request);
  } else if (request.method == "GET" && (path == "/" || path == "/index.html")) {
    result = serve_index(context, request, query);
  } else if (request.method == "GET" && path == "/api/file") {
    result = serve_file(query);
  } else if (request.method == "GET") {
    result = serve_asset(context, request, path, query);
  } else {
    return json_error_reply(405, "method not allowed");
  }
  // The reason goes to the sink alone, since it can name local folders.
  if (!result) {
    report(context, result.error().message());
    return dropped_reply();
  }
  return std::move(*result);
}

}  // namespace garvik::web_launcher
