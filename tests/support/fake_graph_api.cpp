/*
 * Runs a Python server as a child process and talks to it over its standard streams and HTTP.
 * start() writes the config to disk, launches the script and waits for one line of JSON, which
 * supplies the URL and CA path that the accessors hand out. The destructor ends the child, and
 * stats() asks the running server for its request counts.
 */
#include "tests/support/fake_graph_api.h"

#include <stdexcept>

#include "platform/fs/file.h"
#include "platform/http/client.h"
#include "platform/sync/line_reader.h"

#ifndef GARVIK_TEST_SUPPORT_DIR
// A relative path, so this default works only when the tests run from the directory that contains
// tests/support.
#define GARVIK_TEST_SUPPORT_DIR "tests/support"
#endif

namespace garvik::testing {

namespace json = platform::json;

std::unique_ptr<FakeGraphApi> FakeGraphApi::start(const json::Value& config, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const auto config_path = folder / "fake-graph-api.json";
  if (!platform::fs::write_file(config_path, config.dump())) throw std::runtime_error("cannot write the fake's config");
  platform::process::Command command;
  command.program = "python3";
  command.args = {std::string(GARVIK_TEST_SUPPORT_DIR) + "/fake_graph_api.py", "--config", config_path.string(),
                  "--dir", folder.string(), "--max-seconds", "120"};
  command.stdin_mode = platform::process::Stdio::pipe;
  command.stdout_mode = platform::process::Stdio::pipe;
  command.kill_on_drop = true;
  auto child = platform::process::ChildProcess::spawn(command);
  if (!child) throw std::runtime_error("cannot start the fake Graph API: " + child.error().message());
  std::unique_ptr<FakeGraphApi> fake(new FakeGraphApi(std::move(*child)));
  // Nothing raises this flag, so the read below waits for a line, an error or the end of the
  // child's output.
  platform::sync::CancelFlag never;
  platform::sync::LineReader reader(fake->child_.stdout_fd());
  auto line = reader.read_line(never);
  // Throwing here destroys fake, so the destructor still closes the child's input and waits for
  // it.
  if (!line || !*line) throw std::runtime_error("the fake Graph API did not start");
  auto ready = json::Value::parse(**line);
  fake->url_ = ready.at("url").get<std::string>();
  fake->ca_ = ready.at("ca").get<std::string>();
  return fake;
}

FakeGraphApi::~FakeGraphApi() {
  // Must come before wait(): the child ends when its input closes, and waiting first would block
  // on a running server.
  child_.close_stdin();
  (void)child_.wait();
}

std::map<std::string, int> FakeGraphApi::stats() const {
  // The client trusts the fake through GARVIK_CA_FILE, which the tests set before asking.
  auto client = platform::http::Client::build({});
  if (!client) throw std::runtime_error(client.error().message());
  auto reply = client->send(platform::http::Request::get(url_ + "/__stats"));
  if (!reply) throw std::runtime_error("stats: " + reply.error().message());
  std::map<std::string, int> out;
  const json::Value counts = json::Value::parse(reply->body);
  for (auto it = counts.begin(); it != counts.end(); ++it) out[it.key()] = it->get<int>();
  return out;
}

}  // namespace garvik::testing
