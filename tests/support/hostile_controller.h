#pragma once
// HostileController: a controller service on 127.0.0.1 that misbehaves on purpose, for tests of the worker's
// defences. Registration is answered properly (endpoints "/h" for heartbeats, "/l" for leases and "/r/{taskId}"
// for results); the channel probe is refused with 404, so registering costs no time. Heartbeats and leases are
// answered as each one's Behaviour says:
//   normal: "continue" (heartbeat) or no task (lease), both with retryAfterMillis 100;
//   huge:   a 200 announcing `huge_bytes` of body and streaming zeros until the client hangs up;
//   drip:   a 200 announcing a small JSON body and sending it one byte per `drip_interval`.
//
// Bounded: at most `max_connections` are served at once (others are closed unanswered), a huge reply sends at most
// `huge_bytes`, a drip at most 64 bytes, and after `lifetime` the fake closes every connection and answers no more.
// The destructor stops it at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/cancel_flag.h"

namespace garvik::testing {

class HostileController {
 public:
  enum class Behaviour { normal, huge, drip };

  struct Options {
    Behaviour heartbeat = Behaviour::normal;
    Behaviour lease = Behaviour::normal;
    std::uint64_t huge_bytes = std::uint64_t{1} << 30;
    std::chrono::milliseconds drip_interval{1000};
    std::size_t max_connections = 64;
    std::chrono::seconds lifetime{90};
  };

  static std::unique_ptr<HostileController> start(Options options);
  ~HostileController();
  HostileController(const HostileController&) = delete;
  HostileController& operator=(const HostileController&) = delete;

  std::string url() const;
  // Requests whose head arrived, by path ("/h", "/l", "/v1/distributed/workers/register", ...).
  std::size_t requests(const std::string& path) const;
  // Replies that ended because the client hung up before their whole body was sent.
  std::size_t abandoned_replies() const;

 private:
  explicit HostileController(Options options) : options_(options) {}
  void accept_loop();
  void serve(int fd);
  void answer(int fd, const std::string& method, const std::string& path);

  Options options_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  platform::sync::CancelFlag stop_;
  std::chrono::steady_clock::time_point started_;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> requests_;
  std::size_t abandoned_ = 0;
  std::atomic<std::size_t> open_{0};
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Connection> connections_;  // the acceptor's alone
  std::thread acceptor_;
};

}  // namespace garvik::testing
