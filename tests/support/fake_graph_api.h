#pragma once
// FakeGraphApi: runs tests/support/fake_graph_api.py, the loopback HTTPS stand-in for the Mapillary Graph API and
// its thumbnail URLs, as a child process, so the C++ tests and fetch.py's own tests share one fake. The config
// object is the one that script documents. The fake lives as long as this handle (it ends when its standard input
// closes) and never longer than two minutes.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/json/value.h"
#include "platform/process/child_process.h"

namespace garvik::testing {

class FakeGraphApi {
 public:
  // `folder` holds the config, the test CA (made with the openssl tool) and anything else the fake needs.
  static std::unique_ptr<FakeGraphApi> start(const platform::json::Value& config, const std::filesystem::path& folder);
  ~FakeGraphApi();

  const std::string& url() const { return url_; }        // "https://127.0.0.1:<port>"
  const std::string& ca_file() const { return ca_; }     // for GARVIK_CA_FILE
  // Requests seen so far per path ("/123", "/images", "/thumbs/a").
  std::map<std::string, int> stats() const;

 private:
  explicit FakeGraphApi(platform::process::ChildProcess child) : child_(std::move(child)) {}
  platform::process::ChildProcess child_;
  std::string url_;
  std::string ca_;
};

}  // namespace garvik::testing
