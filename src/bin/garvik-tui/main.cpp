// garvik-tui: the terminal downloader and the console of the controller service.

#include <csignal>

#include "console/console_main.h"

int main(int argc, char** argv) {
  // A peer that hangs up must fail its request, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  return garvik::console::console_main(argc, argv);
}
