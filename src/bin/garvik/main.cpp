// garvik: the local web server of the front end, or with the first argument "tui" the terminal dashboard.

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "platform/embed/embedded.h"
#include "platform/error/error.h"
#include "web_launcher/launcher.h"

namespace {

std::expected<void, garvik::Error> launch_terminal_ui() {
  return std::unexpected(garvik::Error("the terminal dashboard (garvik tui) is not built into this version yet"));
}

}  // namespace

int main(int argc, char** argv) {
  // A client that hangs up mid-reply must end that reply, not the server.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto result = !args.empty() && args.front() == "tui"
                          ? launch_terminal_ui()
                          : garvik::web_launcher::run_web_launcher(args, garvik::platform::embed::web_front_end(),
                                                                   std::cout);
  if (!result) {
    std::cerr << "error: " << result.error().chain(": ") << "\n";
    return 1;
  }
  return 0;
}
