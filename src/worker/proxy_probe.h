#pragma once
// ProxyProbe: while it lives, checks every 20 s whether the internet answers through the download proxy and keeps
// the shared online flag up to date, so lanes lease only while downloads can work. Only changes are printed.
// The check goes to GARVIK_CONNECTIVITY_CHECK_URL when set (tests, offline networks), else to a public endpoint
// that answers 204.

#include <atomic>
#include <string>
#include <thread>

#include "platform/sync/cancel_flag.h"
#include "worker/output.h"

namespace garvik::worker {

class ProxyProbe {
 public:
  ProxyProbe(std::string proxy_url, std::atomic<bool>& online, const platform::sync::CancelFlag& stop, Output& output);
  ~ProxyProbe();
  ProxyProbe(const ProxyProbe&) = delete;
  ProxyProbe& operator=(const ProxyProbe&) = delete;

 private:
  void run(std::atomic<bool>& online, Output& output);

  std::string proxy_url_;
  platform::sync::CancelFlag end_;  // the stop flag, or the probe's own end
  std::thread thread_;
};

}  // namespace garvik::worker
