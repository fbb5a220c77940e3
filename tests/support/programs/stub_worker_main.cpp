// stub-worker: stands in for garvik-worker where a test only needs to see how a worker was started.
//
// It writes what it was handed to the file named by GARVIK_STUB_WORKER_RECORD (when set): one line per argument,
// then "code=" and the value of GARVIK_WORKER_PAIRING_CODE ("code=<unset>" without it). The file appears whole, by
// rename. Then it ends with the status in GARVIK_STUB_WORKER_EXIT when that is set, after an error report on standard
// error shaped as garvik-worker's; or otherwise prints "stub-worker waiting" and waits for SIGINT or SIGTERM, or
// 120 s, and ends with status 0.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/programs/program_lifetime.h"

int main(int argc, char** argv) {
  using namespace garvik::testing;
  const sigset_t stop = block_stop_signals();
  if (const char* record = std::getenv("GARVIK_STUB_WORKER_RECORD")) {
    std::string text;
    for (int i = 1; i < argc; ++i) text += std::string(argv[i]) + "\n";
    const char* code = std::getenv("GARVIK_WORKER_PAIRING_CODE");
    text += std::string("code=") + (code ? code : "<unset>") + "\n";
    const std::string partial = std::string(record) + ".partial";
    if (std::FILE* file = std::fopen(partial.c_str(), "w")) {
      std::fwrite(text.data(), 1, text.size(), file);
      std::fclose(file);
      std::rename(partial.c_str(), record);
    }
  }
  if (const char* status = std::getenv("GARVIK_STUB_WORKER_EXIT")) {
    std::fprintf(stdout, "stub-worker starting\n");
    std::fflush(stdout);
    std::fprintf(stderr, "Error: stub-worker was told to end\n\nCaused by:\n    GARVIK_STUB_WORKER_EXIT=%s\n", status);
    return parse_option_number<int>(status).value_or(1);
  }
  std::fprintf(stdout, "stub-worker waiting\n");
  std::fflush(stdout);
  wait_for_stop(stop, std::chrono::seconds(120));
  return 0;
}
