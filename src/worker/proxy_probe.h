#pragma once
// ProxyProbe: while it lives, checks every 20 s whether the internet answers through the download proxy and keeps
// the shared gate up to date, so lanes lease only while downloads can work. Only changes are printed; why a check
// failed goes into the gate, whence the lanes' idle heartbeats carry it to the controller.
// The check goes to GARVIK_CONNECTIVITY_CHECK_URL when set (tests, offline networks), else to a public endpoint
// that answers 204. The address is printed once at the start: offline, the public default is why nothing leases.

#include <string>
#include <thread>

#include "platform/sync/cancel_flag.h"
#include "worker/output.h"
#include "worker/proxy_gate.h"

namespace garvik::worker {

class ProxyProbe {
 public:
  // Closes the gate until the first check has passed.
  ProxyProbe(std::string proxy_url, ProxyGate& gate, const platform::sync::CancelFlag& stop, Output& output);
  ~ProxyProbe();
  ProxyProbe(const ProxyProbe&) = delete;
  ProxyProbe& operator=(const ProxyProbe&) = delete;

 private:
  void run(ProxyGate& gate, Output& output);

  std::string proxy_url_;
  std::string check_url_;
  platform::sync::CancelFlag end_;  // the stop flag, or the probe's own end
  std::thread thread_;
};

}  // namespace garvik::worker
