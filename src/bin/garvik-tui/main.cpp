// garvik-tui: the terminal downloader and the console of the controller service.

#include "bin/common/program.h"
#include "console/console_main.h"

int main(int argc, char** argv) {
  namespace common = garvik::bin::common;
  return common::run_program(
      argc, argv, [&](std::span<const std::string>) { return garvik::console::run_console(argc, argv); },
      common::FailureReport::caused_by);
}
