// fake-proxy: the counting forward proxy as a program, for end-to-end tests.

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/fake_proxy.h"
#include "tests/support/programs/program_lifetime.h"

namespace {

constexpr std::string_view usage = R"(usage: fake-proxy [--port N] [--exit-after SECONDS]

A forward HTTP proxy on 127.0.0.1 that counts what passes through it. It forwards
plain-HTTP requests to loopback targets only (127.0.0.0/8, localhost, [::1]), adds
"Via: 1.1 fake-proxy", and refuses CONNECT and every other destination.

On start it prints one line "listening on URL". It runs until SIGINT or SIGTERM
(Ctrl-C, kill), or with --exit-after until that many seconds have passed, and then
prints "forwarded N requests".

options:
  --port N            port to listen on (default 0: any free port)
  --exit-after S      stop by itself after S seconds (default: run until stopped)
  -h, --help          show this text
)";

// Returns 2 for main to pass on, which keeps a usage error apart from the 1 of a failed listen.
// The precision arguments are needed because a string_view need not end in a null.
int fail(std::string_view message) {
  std::fprintf(stderr, "fake-proxy: %.*s\n%.*s", static_cast<int>(message.size()), message.data(),
               static_cast<int>(usage.size()), usage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace garvik::testing;
  std::uint16_t port = 0;
  std::optional<std::chrono::seconds> exit_after;  // none: until stopped
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fwrite(usage.data(), 1, usage.size(), stdout);
      return 0;
    }
    // Every option besides help takes a value, so this check comes before the name is looked at:
    // an unknown option in last place is reported as missing its value.
    if (i + 1 >= argc) return fail(std::string("missing value for ") + std::string(arg));
    const std::string_view value = argv[++i];
    if (arg == "--port") {
      // The 16-bit type sets the range: 65535 is accepted, while 65536, "80x" and an empty value
      // are refused.
      auto parsed = parse_option_number<std::uint16_t>(value);
      if (!parsed) return fail("invalid --port");
      port = *parsed;
    } else if (arg == "--exit-after") {
      auto seconds = parse_option_number<std::uint32_t>(value);
      if (!seconds || *seconds == 0) return fail("invalid --exit-after");
      exit_after = std::chrono::seconds(*seconds);
    } else {
      return fail(std::string("unknown option ") + std::string(arg));
    }
  }

  // Has to precede start(): a thread without the mask could take the signal, and the process would
  // die before printing its count.
  const sigset_t signals = block_stop_signals();
  auto proxy = FakeProxy::start(port);
  if (!proxy) {
    std::fprintf(stderr, "fake-proxy: cannot listen on port %u\n", port);
    return 1;
  }
  std::printf("listening on %s\n", proxy->url().c_str());
  // Output to a pipe is buffered, so without the flush a parent process waiting for the URL would
  // not see it until exit.
  std::fflush(stdout);
  wait_for_stop(signals, exit_after);
  // The proxy is still alive here, as its count is read from it; it is destroyed when main
  // returns.
  std::printf("forwarded %zu requests\n", proxy->forwarded());
  return 0;
}
