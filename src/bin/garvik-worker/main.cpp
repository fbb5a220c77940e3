// garvik-worker: the LAN worker node, and `garvik-worker controller` to run the controller service.

#include <iostream>

#include "bin/common/program.h"
#include "worker/commands.h"

int main(int argc, char** argv) {
  namespace common = garvik::bin::common;
  garvik::worker::Output output(std::cout, std::cerr);
  return common::run_program(
      argc, argv,
      [&](std::span<const std::string>) {
        const std::vector<std::string> all(argv, argv + argc);
        return garvik::worker::dispatch_worker_command(all, output);
      },
      common::FailureReport::caused_by);
}
