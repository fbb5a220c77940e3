/*
 * Opens the listening socket, puts an HTTP server on it, prints the addresses to visit and blocks
 * until that server stops. run_web_launcher drives the sequence, and a failing step ends it with
 * an error value. The socket comes first, so address trouble shows before a context or server is
 * built; its descriptor is then passed to the server. The launcher and the request callbacks share
 * one RouterContext, so the key printed in the banner comes from the same context that requests
 * are checked against.
 */
#include "web_launcher/launcher.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "platform/fs/file.h"
#include "service/lan_address.h"

namespace garvik::web_launcher {

namespace {

// Browsers open a handful of connections; the bound leaves most descriptors and tasks to the jobs.
std::size_t connection_limit() {
  // A quarter of the soft descriptor limit, kept within 16 to 256: a limit of 400 gives 100, 40
  // gives 16 and 4096 gives 256. An unlimited or unreadable limit also gives 256.
  constexpr std::size_t most = 256;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return most;
  return std::clamp<std::size_t>(files.rlim_cur / 4, 16, most);
}

bool is_loopback(const std::string& address) {
  // Only literal spellings are recognised and nothing is resolved, so another host name that maps
  // to loopback counts as a LAN address.
  if (address == "localhost" || address == "::1" || address == "[::1]") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, address.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

std::optional<std::string> advertised_lan_address(const std::string& bind, const std::optional<std::string>& detected) {
  if (is_loopback(bind)) return std::nullopt;
  if (bind.empty() || bind == "0.0.0.0" || bind == "::" || bind == "[::]") {
    if (!detected || is_loopback(*detected)) return std::nullopt;
    return detected;
  }
  in6_addr v6{};
  // A URL needs brackets around an IPv6 literal, or its colons would run into the port: "fd00::5"
  // becomes "[fd00::5]". Host names, IPv4 addresses and text already in brackets fail this parse
  // and are returned unchanged.
  if (::inet_pton(AF_INET6, bind.c_str(), &v6) == 1) return "[" + bind + "]";
  return bind;
}

// On success the caller owns the descriptor, which is already listening.
std::expected<int, Error> listen_on(const std::string& bind, std::uint16_t port) {
  auto failure = [&](std::string_view reason) {
    return std::unexpected(Error(fmt::format("无法监听 {}:{} — {}", bind, port, reason)));
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(bind.c_str(), service.c_str(), &hints, &found); rc != 0) {
    // EAI_SYSTEM means the real reason is in errno; the other codes have their own texts.
    return failure(fmt::format("failed to lookup address information: {}",
                               rc == EAI_SYSTEM ? platform::fs::os_error_text(errno) : ::gai_strerror(rc)));
  }
  std::string last_error = "no addresses to listen on";
  int listener = -1;
  // Candidates are tried in resolver order until one listens. If none does, the error reported is
  // that of the last one tried.
  for (addrinfo* address = found; address != nullptr && listener < 0; address = address->ai_next) {
    const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) {
      last_error = platform::fs::os_error_text(errno);
      continue;
    }
    // Lets a restarted server take its port again while connections of the previous run are still
    // in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, address->ai_addr, address->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      listener = fd;
    } else {
      // The text is taken before close, which may overwrite errno.
      last_error = platform::fs::os_error_text(errno);
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (listener < 0) return failure(last_error);
  return listener;
}

std::expected<std::unique_ptr<WebLauncher>, Error> WebLauncher::start(const LauncherOptions& options,
                                                                      const platform::embed::FileTree& embedded,
                                                                      std::shared_ptr<commands::Services> services) {
  auto fd = listen_on(options.bind, options.port);
  if (!fd) return std::unexpected(fd.error());

  // The constructor is private, so std::make_unique cannot call it.
  auto launcher = std::unique_ptr<WebLauncher>(new WebLauncher());
  launcher->options_ = options;
  auto context = std::make_shared<RouterContext>();
  context->services = std::move(services);
  context->dist_dir = options.dist_dir;
  // Only the address is kept, so the embedded tree must outlive the launcher.
  context->embedded = &embedded;
  context->access = AccessPolicy::for_this_machine();
  launcher->context_ = context;

  platform::http::ServerOptions server_options;
  server_options.listener_fd = *fd;
  server_options.on_send_error = [](const std::string& text) {
    std::cerr << fmt::format("web: 请求处理失败: {}\n", text) << std::flush;
  };
  server_options.on_error = [](const std::string& text) { std::cerr << fmt::format("web: {}\n", text) << std::flush; };
  // The callbacks capture the shared pointer by value, which keeps the context alive for as long
  // as the server holds them.
  server_options.check_head = [context](const platform::http::ServerRequest& head) {
    return refuse_request(*context, head);
  };
  server_options.max_connections = connection_limit();
  // A command body is small; two of the largest allowed may be in flight at once.
  server_options.max_bodies_in_flight = 2 * server_options.max_body_bytes;
  auto server = platform::http::Server::start(
      std::move(server_options),
      [context](const platform::http::ServerRequest& request) {
        // The top of a request thread: whatever escapes a route ends this request alone.
        try {
          return route_request(*context, request);
        } catch (const std::exception& e) {
          std::cerr << fmt::format("web: 请求处理失败: {}\n", e.what()) << std::flush;
          platform::http::ServerResponse dropped;
          dropped.status = 500;
          return dropped;
        }
      });
  if (!server) {
    return std::unexpected(Error(fmt::format("无法监听 {}:{} — {}", options.bind, options.port, server.error().message())));
  }
  launcher->server_ = std::move(*server);
  return launcher;
}

// Uses the server's own port rather than the option, so a server started with port 0 shows the
// port it was given. An empty dist_dir still counts as a disk directory, since only its presence
// is tested.
std::string WebLauncher::banner(const std::optional<std::string>& lan_address) const {
  const std::string source = options_.dist_dir ? fmt::format("磁盘目录 {}", *options_.dist_dir) : "内置前端资源";
  std::string text = fmt::format("Garvik Web GUI 已启动（{}）\n", source);
  text += fmt::format("  本机访问:   http://127.0.0.1:{}\n", port());
  if (auto shown = advertised_lan_address(options_.bind, lan_address)) {
    text += fmt::format("  局域网访问: http://{}:{}/?key={}\n", *shown, port(), context_->access.key);
  }
  text += "  浏览器打开上述地址即可使用：启动页 → Quick Start / 下载项目，其余功能与桌面端一致。\n";
  text += "  传统终端界面可用 `garvik tui` 启动。\n";
  return text;
}

void WebLauncher::serve() {
  std::mutex mutex;
  std::condition_variable_any stopped;
  std::unique_lock lock(mutex);
  // Nothing notifies this condition and the predicate stays false, so spurious wakeups go back to
  // waiting; only a stop request on the server's token ends the wait.
  stopped.wait(lock, server_->stopping().token(), [] { return false; });
}

std::expected<void, Error> run_web_launcher(std::span<const std::string> args,
                                            const platform::embed::FileTree& embedded,
                                            std::shared_ptr<commands::Services> services, std::ostream& out) {
  auto options = parse_launcher_options(args);
  if (!options) return std::unexpected(options.error());
  auto launcher = WebLauncher::start(*options, embedded, std::move(services));
  if (!launcher) return std::unexpected(launcher.error());
  // Flushed here because serve blocks next, and buffered text could stay unseen until the server
  // stops. The port is already open when the addresses appear.
  out << (*launcher)->banner(service::lan_ipv4_address()) << std::flush;
  (*launcher)->serve();
  return {};
}

}  // namespace garvik::web_launcher
