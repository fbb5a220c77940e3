#pragma once
// FakeProxy: a small forward HTTP proxy on 127.0.0.1 that counts what passes through it. It forwards plain-HTTP
// requests in absolute form (what a client sends to a proxy) to loopback targets only, adds "Via: 1.1 fake-proxy"
// on the way, and refuses CONNECT and every other destination.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/client.h"
#include "platform/http/server.h"

namespace garvik::testing {

class FakeProxy {
 public:
  static std::unique_ptr<FakeProxy> start(std::uint16_t port = 0);
  ~FakeProxy();

  std::string url() const;
  std::uint16_t port() const { return server_->port(); }
  std::size_t forwarded() const;
  std::vector<std::string> targets() const;  // absolute URLs asked for, oldest first (last 10000)

 private:
  FakeProxy() = default;
  platform::http::ServerResponse handle(const platform::http::ServerRequest& request);

  std::optional<platform::http::Client> client_;
  std::unique_ptr<platform::http::Server> server_;
  mutable std::mutex mutex_;
  std::size_t forwarded_ = 0;
  std::vector<std::string> targets_;
};

}  // namespace garvik::testing
