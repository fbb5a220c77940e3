#include "terminal_ui/launcher.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/process/child_process.h"
#include "platform/text/utf8.h"
#include "terminal_ui/dashboard_script.h"

namespace garvik::terminal_ui {

namespace process = platform::process;

namespace {

// SIGINT and SIGQUIT ignored for its lifetime, as system(3) ignores them around its wait: a Ctrl-C reaches the
// whole foreground group, and this program has to outlive the dashboard to report how it ended. Set before the
// child starts, so there is no moment in which the signal would end this program instead.
class InterruptsIgnored {
 public:
  InterruptsIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &saved_interrupt_);
    ::sigaction(SIGQUIT, &ignore, &saved_quit_);
  }
  ~InterruptsIgnored() {
    ::sigaction(SIGINT, &saved_interrupt_, nullptr);
    ::sigaction(SIGQUIT, &saved_quit_, nullptr);
  }
  InterruptsIgnored(const InterruptsIgnored&) = delete;
  InterruptsIgnored& operator=(const InterruptsIgnored&) = delete;

 private:
  struct sigaction saved_interrupt_ {};
  struct sigaction saved_quit_ {};
};

std::string ended_text(int status) {
  if (WIFEXITED(status)) return fmt::format("Garvik terminal UI exited with status {}", WEXITSTATUS(status));
  return "Garvik terminal UI exited with status signal";
}

std::expected<std::filesystem::path, Error> program_folder() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(Error(error.message()));
  return self.has_parent_path() ? self.parent_path() : std::filesystem::path(".");
}

}  // namespace

std::vector<std::string> interpreter_candidates(const process::Environment& environment,
                                                std::span<const std::string> fallbacks) {
  std::vector<std::string> candidates;
  if (auto python = environment.get("GARVIK_PYTHON");
      python && platform::text::is_valid_utf8(*python) && !platform::text::is_blank(*python)) {
    candidates.push_back(std::move(*python));
  }
  candidates.insert(candidates.end(), fallbacks.begin(), fallbacks.end());
  return candidates;
}

std::expected<void, Error> launch_terminal_ui(const Launch& launch) {
  auto location = locate_script(launch.environment, launch.embedded_script);
  if (!location) return std::unexpected(std::move(location.error()));

  process::Command command;
  command.args = {"-S", location->script.string()};
  command.args.insert(command.args.end(), launch.args.begin(), launch.args.end());
  command.env.emplace_back("GARVIK_BIN_DIR", launch.program_dir.string());
  // The garvik-tui programs the dashboard starts resolve config.json on their own; handing them the file chosen
  // here keeps both on one file whatever their working folder.
  if (location->config) command.env.emplace_back("GARVIK_CLI_CONFIG", location->config->string());

  std::vector<std::string> notes;
  const InterruptsIgnored ignored;
  for (auto& candidate : interpreter_candidates(launch.environment, launch.fallback_interpreters)) {
    command.program = candidate;
    auto child = process::ChildProcess::start(command);
    if (!child) {
      notes.push_back(child.error().code == ENOENT ? fmt::format("{}: not found", candidate)
                                                   : fmt::format("{}: {}", candidate, child.error().error.message()));
      continue;
    }
    // The first interpreter that starts decides: its failure is the dashboard's, not a reason to try another.
    auto status = child->wait();
    if (!status) return std::unexpected(std::move(status.error()));
    if (process::exited_successfully(*status)) return {};
    return std::unexpected(Error(ended_text(*status)));
  }
  return std::unexpected(
      Error(fmt::format("Garvik terminal UI requires Python 3 with curses support ({})", fmt::join(notes, ", "))));
}

std::expected<void, Error> launch_terminal_ui(std::span<const std::string> args,
                                              std::optional<std::string_view> embedded_script) {
  auto program_dir = program_folder();
  if (!program_dir) return std::unexpected(std::move(program_dir.error()));
  return launch_terminal_ui(Launch{.args = args,
                                   .environment = process::process_environment(),
                                   .embedded_script = embedded_script,
                                   .program_dir = std::move(*program_dir)});
}

}  // namespace garvik::terminal_ui
