// garvik: the local web server of the front end, or with the first argument "tui" the terminal dashboard.

#include <iostream>

#include "bin/common/program.h"
#include "platform/embed/embedded.h"
#include "terminal_ui/launcher.h"
#include "web_launcher/launcher.h"

int main(int argc, char** argv) {
  namespace common = garvik::bin::common;
  return common::run_program(argc, argv, [](std::span<const std::string> args) -> std::expected<void, garvik::Error> {
    if (!args.empty() && args.front() == "tui") {
      return garvik::terminal_ui::launch_terminal_ui(args, garvik::platform::embed::terminal_dashboard_script());
    }
    auto services = common::make_services();
    if (!services) return std::unexpected(std::move(services.error()));
    return garvik::web_launcher::run_web_launcher(args, garvik::platform::embed::web_front_end(), std::move(*services),
                                                  std::cout);
  });
}
