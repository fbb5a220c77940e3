// fake-streetview: the fake Street View endpoints as a program, for end-to-end tests and benchmarks.

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/fake_streetview.h"
#include "tests/support/programs/program_lifetime.h"

namespace {

// The setting names listed in this text are printed by main in the same order, so a change to one
// belongs in the other too.
constexpr std::string_view usage = R"(usage: fake-streetview [--port N] [--latency-ms N] [--exit-after SECONDS]

Serves fake Street View metadata and tiles on 127.0.0.1 for tests and benchmarks.

  GET /maps/photometa/v1?panoid=ID   metadata (5-byte guard, JSON array read by position, depth map)
  GET /v1/tile?panoid=ID&zoom=Z&x=X&y=Y
                                     a JPEG tile of one flat colour per tile position
  GET /maps/api/streetview/metadata?location=LAT,LNG
                                     the panorama of the location's 0.001-degree cell
                                     (some cells empty, some failing, see fake_streetview.h)
  GET /fake/stats                    {"requests","lookups","metadata"} served so far
  GET /generate_204                  204, the connectivity check of proxy checks
Any valid id is a generated panorama with zoom levels 0..5 (512x256 up to 16384x8192);
ids that start with "missing" answer 404.

On start it prints one line "listening on URL", then the settings that point the
engine, the controller service and the proxy checks of workers and garvik-tui here
(export all four where garvik, garvik-tui or garvik-worker run):
  GARVIK_PHOTO_META_URL_TEMPLATE=URL/maps/photometa/v1?panoid={panoid}
  GARVIK_TILE_URL_TEMPLATE=URL/v1/tile?...
  GARVIK_AREA_LOOKUP_URL_TEMPLATE=URL/maps/api/streetview/metadata?...
  GARVIK_CONNECTIVITY_CHECK_URL=URL/generate_204
It runs until SIGINT or SIGTERM (Ctrl-C, kill), or with --exit-after until that many
seconds have passed, and then prints the number of requests served and the largest
number in flight at once.

options:
  --port N            port to listen on (default 0: any free port)
  --latency-ms N      delay added to every answer (default 0)
  --exit-after S      stop by itself after S seconds (default: run until stopped)
  -h, --help          show this text
)";

// Prints the reason and then the usage to stderr, leaving stdout to the lines that scripts read.
// The result 2 becomes the exit code; a failed listen gives 1.
int fail(std::string_view message) {
  std::fprintf(stderr, "fake-streetview: %.*s\n%.*s", static_cast<int>(message.size()), message.data(),
               static_cast<int>(usage.size()), usage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace garvik::testing;
  FakeStreetView::Options options;
  std::optional<std::chrono::seconds> exit_after;  // none: until stopped
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fwrite(usage.data(), 1, usage.size(), stdout);
      return 0;
    }
    // Help has been handled above and each remaining option needs a value, so "--port" in last
    // place stops here instead of reading past the arguments.
    if (i + 1 >= argc) return fail(std::string("missing value for ") + std::string(arg));
    const std::string_view value = argv[++i];
    if (arg == "--port") {
      // Parsing must consume the whole value and fit 16 bits, so "8080 " and 70000 are both
      // refused. An explicit 0 is valid and asks for any free port.
      auto port = parse_option_number<std::uint16_t>(value);
      if (!port) return fail("invalid --port");
      options.port = *port;
    } else if (arg == "--latency-ms") {
      // Zero is allowed here, unlike for --exit-after, since it simply means no added delay.
      auto ms = parse_option_number<std::uint32_t>(value);
      if (!ms) return fail("invalid --latency-ms");
      options.latency = std::chrono::milliseconds(*ms);
    } else if (arg == "--exit-after") {
      auto seconds = parse_option_number<std::uint32_t>(value);
      // A limit of 0 would end the program as soon as it had started, so it is refused; leaving
      // the option out is the way to run without a limit.
      if (!seconds || *seconds == 0) return fail("invalid --exit-after");
      exit_after = std::chrono::seconds(*seconds);
    } else {
      return fail(std::string("unknown option ") + std::string(arg));
    }
  }

  // Blocked before the server exists so that its threads inherit the mask. A signal that arrives
  // during start-up then stays pending until wait_for_stop() collects it, and the closing line is
  // still printed.
  const sigset_t signals = block_stop_signals();
  auto fake = FakeStreetView::start(options);
  if (!fake) {
    std::fprintf(stderr, "fake-streetview: cannot listen on port %u\n", options.port);
    return 1;
  }
  // The URL carries the port really in use, which matters with --port 0. The temporary strings
  // behind each c_str() live until the whole call ends, so the pointers are valid while printing.
  std::printf("listening on %s\nGARVIK_PHOTO_META_URL_TEMPLATE=%s\nGARVIK_TILE_URL_TEMPLATE=%s\n"
              "GARVIK_AREA_LOOKUP_URL_TEMPLATE=%s\nGARVIK_CONNECTIVITY_CHECK_URL=%s\n",
              fake->url().c_str(), fake->metadata_url_template().c_str(), fake->tile_url_template().c_str(),
              fake->lookup_url_template().c_str(), fake->connectivity_check_url().c_str());
  // Callers may read these lines through a pipe, where they would otherwise sit in the buffer for
  // as long as the program runs.
  std::fflush(stdout);
  wait_for_stop(signals, exit_after);
  // Read while the server object still exists; it is destroyed only when main returns.
  std::printf("served %zu requests, at most %zu in flight\n", fake->requests(), fake->max_in_flight());
  return 0;
}
