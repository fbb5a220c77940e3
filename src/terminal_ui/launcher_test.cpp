#include "terminal_ui/launcher.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/file.h"
#include "terminal_ui/dashboard_script.h"

namespace garvik::terminal_ui {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view embedded = "print('dashboard')\n";

// Interpreters here are small shell programs: they take "-S", the script and its arguments as Python would, and do
// what each test needs instead of running the script.
class LauncherTest : public ::testing::Test {
 protected:
  // The folder name joins process id and test name, so tests running in parallel do not share one.
  // HOME and XDG_CONFIG_HOME point inside it, which keeps script placement out of the user's real
  // configuration.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("garvik-tui-launch-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run that crashed under the same process id may have left files, and a stale
    // record would break the checks that it does not exist.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    environment_.set("HOME", (dir_ / "home").native());
    environment_.set("XDG_CONFIG_HOME", (dir_ / "config").native());
    // No real Python ever runs here.
    fallbacks_ = {(dir_ / "no-python").string()};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the full path of a new executable, ready to be used as GARVIK_PYTHON or as a fallback.
  std::string interpreter(const std::string& name, std::string_view body) {
    const auto path = dir_ / name;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns one.
    EXPECT_TRUE(platform::fs::write_file(path, "#!/bin/sh\n" + std::string(body)));
    // Without the execute permission the start would fail with "Permission denied" and the
    // launcher would move on to its next candidate.
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  // Writes its arguments, one a line, then the two variables the launcher adds, to `record`.
  std::string recorder() {
    // "$@" keeps an argument with spaces on one line. The first redirection truncates the file, so
    // a second launch replaces the record of the first. ${GARVIK_CLI_CONFIG-unset} prints "unset"
    // only when the variable is missing; an empty value stays empty and can be told apart.
    return interpreter("recorder", "out='" + record().string() +
                                       "'\n"
                                       "for arg in \"$@\"; do printf '%s\\n' \"$arg\"; done > \"$out\"\n"
                                       "printf 'bin=%s\\nconfig=%s\\n' \"$GARVIK_BIN_DIR\" "
                                       "\"${GARVIK_CLI_CONFIG-unset}\" >> \"$out\"\n");
  }
  // Exists only after the recorder has run, so tests also use its absence as proof that the
  // recorder was not started.
  fs::path record() const { return dir_ / "record"; }

  // Launch borrows the arguments as a span and the environment by reference, so both come from
  // fixture members that outlive the call. The "bin" folder need not exist, as the launcher only
  // passes its path on.
  std::expected<void, Error> launch(std::vector<std::string> args = {"tui"}) {
    args_ = std::move(args);
    return launch_terminal_ui(Launch{.args = args_,
                                     .environment = environment_,
                                     .embedded_script = embedded,
                                     .program_dir = dir_ / "bin",
                                     .fallback_interpreters = fallbacks_});
  }

  fs::path dir_;
  // Steers the launcher's own lookups, not the child's variables: the child inherits the
  // environment of the test process plus what the launcher adds.
  platform::process::FixedEnvironment environment_;
  // Used in place of the default interpreters; tests replace it to control what follows
  // GARVIK_PYTHON.
  std::vector<std::string> fallbacks_;
  // Storage behind the span that launch() hands over.
  std::vector<std::string> args_;
};

TEST_F(LauncherTest, GarvikPythonComesFirstUnlessBlank) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> expected;
  };
  // The third value ends in U+3000, the ideographic space, so blank means more than ASCII blanks.
  // The byte 0xff cannot occur in UTF-8, so that value is dropped without an error and just the
  // fallbacks remain.
  const Case cases[] = {
      {std::nullopt, {"/usr/bin/python3", "python3"}},
      {"", {"/usr/bin/python3", "python3"}},
      {" \t\n\u3000", {"/usr/bin/python3", "python3"}},
      {"/opt/py\xff", {"/usr/bin/python3", "python3"}},
      {"/opt/python3.12", {"/opt/python3.12", "/usr/bin/python3", "python3"}},
      // Used as given: blanks around a real value are part of the name.
      {" /bin/true", {" /bin/true", "/usr/bin/python3", "python3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // A new environment for each case, so that nullopt really means unset and no value carries
    // over from the case before.
    platform::process::FixedEnvironment environment;
    if (c.value) environment.set("GARVIK_PYTHON", *c.value);
    EXPECT_EQ(interpreter_candidates(environment), c.expected);
  }
}

TEST_F(LauncherTest, DashboardGetsItsScriptArgumentsProgramFolderAndConfigFile) {
  environment_.set("GARVIK_PYTHON", recorder());
  // "two words" has to arrive as a single argument, which shows that no shell splits the command
  // line on the way.
  ASSERT_TRUE(launch({"tui", "--refresh", "two words"}));
  const auto folder = dir_ / "config" / "garvik";
  // A missing record reads as "", so it shows up as a failed comparison.
  EXPECT_EQ(platform::fs::read_file(record()).value_or(""),
            "-S\n" + (folder / script_file_name).string() + "\ntui\n--refresh\ntwo words\nbin=" +
                (dir_ / "bin").string() + "\nconfig=" + (folder / "config.json").string() + "\n");

  // A script of one's own leaves the configuration alone: the dashboard inherits whatever this process has.
  const auto own = dir_ / "own.py";
  ASSERT_TRUE(platform::fs::write_file(own, "print('mine')\n"));
  environment_.set("GARVIK_TUI_SCRIPT", own.string());
  ASSERT_TRUE(launch());
  // Read from the real environment, since that is what the child inherits; the test therefore also
  // holds on a machine where the variable is set.
  const char* inherited = std::getenv("GARVIK_CLI_CONFIG");
  EXPECT_EQ(platform::fs::read_file(record()).value_or(""),
            "-S\n" + own.string() + "\ntui\nbin=" + (dir_ / "bin").string() +
                "\nconfig=" + (inherited ? inherited : "unset") + "\n");
}

TEST_F(LauncherTest, FirstInterpreterThatStartsDecidesTheOutcome) {
  struct Case {
    std::string_view name;
    std::string python;                  // GARVIK_PYTHON
    std::vector<std::string> fallbacks;  // after it
    std::optional<std::string> error;    // none for success
  };
  const std::string exits_2 = interpreter("exits-2", "exit 2\n");
  // A recorder among the fallbacks acts as a tripwire: it would leave a record if the launcher
  // went on after an interpreter had started. "exit 130" is an ordinary exit and keeps its number,
  // while the shell that sends itself SIGTERM dies before "exit 0" and is reported as a signal.
  const Case cases[] = {
      {"false", "/bin/false", {}, "Garvik terminal UI exited with status 1"},
      {"no retry after a failure", exits_2, {recorder()}, "Garvik terminal UI exited with status 2"},
      {"interrupted", interpreter("exits-130", "exit 130\n"), {}, "Garvik terminal UI exited with status 130"},
      {"killed", interpreter("killed", "kill -TERM $$\nexit 0\n"), {}, "Garvik terminal UI exited with status signal"},
      {"success", "/bin/true", {recorder()}, std::nullopt},
      // One that cannot start is passed over.
      {"missing first", (dir_ / "missing").string(), {exits_2}, "Garvik terminal UI exited with status 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    environment_.set("GARVIK_PYTHON", c.python);
    fallbacks_ = c.fallbacks;
    auto result = launch();
    // Turns the result into an optional message, so success and failure go through one comparison.
    EXPECT_EQ(result ? std::nullopt : std::optional(result.error().message()), c.error);
    EXPECT_FALSE(fs::exists(record()));
  }
}

TEST_F(LauncherTest, NoInterpreterStartedListsWhyEachFailed) {
  const auto not_executable = dir_ / "not-executable";
  ASSERT_TRUE(platform::fs::write_file(not_executable, "#!/bin/sh\n"));
  // One fallback is a path and the other a bare name searched on PATH; both must end as "not
  // found".
  fallbacks_ = {(dir_ / "bin" / "python3").string(), "garvik-test-no-such-python"};
  const std::string usual = (dir_ / "bin" / "python3").string() + ": not found, garvik-test-no-such-python: not found";
  struct Case {
    std::optional<std::string> python;
    std::string notes;
  };
  // A blank GARVIK_PYTHON adds no note because it never becomes a candidate. " /bin/true" does:
  // with its leading space it is a relative path that does not exist. The notes follow the order
  // of the attempts.
  const Case cases[] = {
      {std::nullopt, usual},
      {"   ", usual},
      {" /bin/true", " /bin/true: not found, " + usual},
      {not_executable.string(), not_executable.string() + ": Permission denied (os error 13), " + usual},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notes);
    // Works on a copy, so a GARVIK_PYTHON set for one case does not reach the next.
    platform::process::FixedEnvironment environment = environment_;
    if (c.python) environment.set("GARVIK_PYTHON", *c.python);
    auto result = launch_terminal_ui(Launch{.args = {},
                                            .environment = environment,
                                            .embedded_script = embedded,
                                            .program_dir = dir_ / "bin",
                                            .fallback_interpreters = fallbacks_});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Garvik terminal UI requires Python 3 with curses support (" + c.notes + ")");
  }
}

TEST_F(LauncherTest, ScriptProblemsStopTheLaunchBeforeAnyInterpreter) {
  environment_.set("GARVIK_PYTHON", recorder());
  // The folder exists, so this shows that the path must name a file and not merely something
  // present.
  environment_.set("GARVIK_TUI_SCRIPT", dir_.string());
  auto result = launch();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "GARVIK_TUI_SCRIPT does not point to a file");
  EXPECT_FALSE(fs::exists(record()));
}

// volatile sig_atomic_t is a type that a signal handler may portably write.
volatile sig_atomic_t interrupts_seen = 0;
void count_interrupt(int) { interrupts_seen = interrupts_seen + 1; }

// A Ctrl-C goes to the whole foreground group: the launcher must outlive it, and the dashboard must feel it.
TEST_F(LauncherTest, InterruptsEndTheDashboardAndNotTheLauncher) {
  // With a counting handler in place, a signal that slips through is recorded as a failure and
  // does not kill the test program.
  struct sigaction counting {}, before_interrupt {}, before_quit {};
  counting.sa_handler = count_interrupt;
  sigemptyset(&counting.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &counting, &before_interrupt), 0);
  ASSERT_EQ(::sigaction(SIGQUIT, &counting, &before_quit), 0);

  // The shell's parent is the launcher; the shell ends by its own SIGINT only if it has the default action.
  environment_.set("GARVIK_PYTHON", interpreter("interrupts", "kill -INT $PPID\nkill -QUIT $PPID\nkill -INT $$\nexit 3\n"));
  // An ignored signal stays ignored across exec, so a shell started without its default actions
  // restored would survive its own SIGINT and reach "exit 3".
  auto result = launch();

  // The two calls below put the test program's handlers back and at the same time fetch those the
  // launcher left. They come before the assertions, so a failing ASSERT cannot leave the counting
  // handler installed.
  struct sigaction after_interrupt {}, after_quit {};
  ::sigaction(SIGINT, &before_interrupt, &after_interrupt);
  ::sigaction(SIGQUIT, &before_quit, &after_quit);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Garvik terminal UI exited with status signal");
  // A signal that arrives while it is ignored is discarded, not held back, so restoring the
  // handler afterwards must not raise the count.
  EXPECT_EQ(interrupts_seen, 0);
  // The launcher's own handling is back once the dashboard has ended.
  EXPECT_EQ(after_interrupt.sa_handler, count_interrupt);
  EXPECT_EQ(after_quit.sa_handler, count_interrupt);
}

}  // namespace
}  // namespace garvik::terminal_ui
