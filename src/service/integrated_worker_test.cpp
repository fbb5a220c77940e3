/*
 * Table-driven tests for the worker side: how a launch request is trimmed, limited or refused, how
 * the command line is shown to the user, and in which order the worker program is looked for.
 * Inputs are plain values and a FixedEnvironment, so no worker is started and no file has to
 * exist.
 */
#include "service/integrated_worker.h"

#include <gtest/gtest.h>

namespace garvik::service {
namespace {

using platform::process::FixedEnvironment;

// Folds both outcomes into one string, so a table row can hold either the four normalised fields
// or the refusal text. The proxy port is not part of the comparison.
std::string checked(protocol::StartWorkerNodeRequest request) {
  auto launch = check_worker_request(request);
  if (!launch) return launch.error().message();
  return fmt::format("{}|{}|{}|{}", launch->server_url, launch->pairing_code, launch->node_name, launch->workers);
}

TEST(WorkerRequestCheck, NormalisesOrRefuses) {
  // Eighty characters of three bytes each are 240 bytes, so accepting this name proves that the
  // limit counts characters and not bytes.
  const std::string cjk80 = [] {
    std::string name;
    for (int i = 0; i < 80; ++i) name += "界";
    return name;
  }();
  // Worker counts are clamped, not refused: 0 becomes 1 and 500 becomes 128. An empty URL becomes
  // the loopback default.
  struct Case {
    std::string url, code, name;
    std::uint32_t workers;
    std::string result;
  } cases[] = {
      {" http://10.0.0.2:8787/// ", " ab-_ ", " Desk ", 8, "http://10.0.0.2:8787|ab-_|Desk|8"},
      {"", "abcd", "n", 0, "http://127.0.0.1:8787|abcd|n|1"},
      {"u", "abcd", "n", 500, "u|abcd|n|128"},
      {"u", "abcd", "  " + std::string(80, 'x') + "\t", 1, "u|abcd|" + std::string(80, 'x') + "|1"},
      {"u", "abcd", cjk80, 1, "u|abcd|" + cjk80 + "|1"},
      {"u", "abcd", cjk80 + "界", 1, "Node name must contain 1-80 characters."},
      {"u", "abcd", std::string(81, 'x'), 1, "Node name must contain 1-80 characters."},
      {"u", "abcd", " \u3000 ", 1, "Node name must contain 1-80 characters."},
      // A loopback controller needs a code all the same.
      {"http://127.0.0.1:8787", "", "n", 1, "Pairing code must be 4-64 ASCII letters, numbers, hyphens, or underscores."},
      {"u", "abc", "n", 1, "Pairing code must be 4-64 ASCII letters, numbers, hyphens, or underscores."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checked({c.url, c.code, c.name, c.workers, 7890, 8787}), c.result) << c.name;
  }
}

TEST(WorkerDisplayText, QuotesTheValuesAndNeverShowsTheCode) {
  // The second program path holds the byte 0xFF, which is not UTF-8 and has to appear as U+FFFD.
  struct Case {
    std::string program, url, name;
    std::uint32_t workers;
    std::string text;
  } cases[] = {
      {"/opt/garvik/garvik-worker", "http://10.0.0.2:8787", "Desk", 8,
       R"(/opt/garvik/garvik-worker run --server "http://10.0.0.2:8787" --pairing-code "****" --name "Desk" )"
       R"(--workers 8 --real --proxy-port 7890)"},
      {"/b\xff/w", "http://h", "-v 工作站", 128,
       "/b\uFFFD/w run --server \"http://h\" --pairing-code \"****\" --name \"-v 工作站\" --workers 128 --real "
       "--proxy-port 7890"},
  };
  for (const auto& c : cases) {
    const WorkerLaunch launch{.server_url = c.url, .pairing_code = "SECRET-CODE", .node_name = c.name,
                              .workers = c.workers, .proxy_port = 7890};
    EXPECT_EQ(worker_display_text(c.program, launch), c.text);
  }
}

TEST(WorkerProgramLookup, NamedProgramThenBesideTheExecutableThenBuildFolders) {
  const ProgramPlaces places{.working_dir = "/w", .executable_dir = "/d"};
  EXPECT_EQ(worker_program_candidates(FixedEnvironment{{"GARVIK_WORKER_BIN", "/x/w"}}, places),
            (std::vector<std::filesystem::path>{"/x/w", "/d/garvik-worker", "/w/build/garvik-worker",
                                                "/w/build-debug/garvik-worker", "/w/build/Release/garvik-worker",
                                                "/w/build/Debug/garvik-worker"}));
  // A value that is not valid UTF-8 is skipped, and without known folders no other candidate
  // remains.
  EXPECT_TRUE(worker_program_candidates(FixedEnvironment{{"GARVIK_WORKER_BIN", "/x/\xff"}}, {}).empty());
}

}  // namespace
}  // namespace garvik::service
