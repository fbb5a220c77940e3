#pragma once
// The web launcher: reads its options, listens, prints the banner and serves the program's Services until the HTTP
// server stops. Each connection is served on a thread of its own, and each of its requests is routed
// and answered there; commands that take long hold only their own connection.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "platform/embed/file_tree.h"
#include "platform/error/error.h"
#include "platform/http/server.h"
#include "web_launcher/options.h"
#include "web_launcher/router.h"

namespace garvik::web_launcher {

// The address to print for LAN users of a server bound to `bind`: none when it listens on loopback only (the
// address would not answer), the detected LAN address when it listens on every address, else the bound address
// itself. A loopback detected address counts as none.
std::optional<std::string> advertised_lan_address(const std::string& bind, const std::optional<std::string>& detected);

class WebLauncher {
 public:
  // Listens and prepares everything; the server already answers when this returns.
  static std::expected<std::unique_ptr<WebLauncher>, Error> start(const LauncherOptions& options,
                                                                   const platform::embed::FileTree& embedded,
                                                                   std::shared_ptr<commands::Services> services);

  // The banner lines, each ending in a line break. `lan_address` is this machine's detected LAN address; the LAN
  // line appears only when other machines can reach the server there (see advertised_lan_address).
  std::string banner(const std::optional<std::string>& lan_address) const;

  // Blocks until the server stops.
  void serve();
  void stop() { server_->stop(); }

  std::uint16_t port() const { return server_->port(); }
  const RouterContext& context() const { return *context_; }

 private:
  WebLauncher() = default;
  LauncherOptions options_;
  std::shared_ptr<RouterContext> context_;
  std::unique_ptr<platform::http::Server> server_;
};

// Opens a listening TCP socket on the first address `bind` resolves to that can be bound; the error text is
// "无法监听 {bind}:{port} — {system text}".
std::expected<int, Error> listen_on(const std::string& bind, std::uint16_t port);

// The whole launcher: the arguments after the program name; the banner goes to `out`.
std::expected<void, Error> run_web_launcher(std::span<const std::string> args,
                                            const platform::embed::FileTree& embedded,
                                            std::shared_ptr<commands::Services> services, std::ostream& out);

}  // namespace garvik::web_launcher
