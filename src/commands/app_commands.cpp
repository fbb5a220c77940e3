/*
 * Answers the application-level commands where there is no desktop window to act on. A command
 * either succeeds at once with nothing, fails with one fixed text, or returns the version record.
 * The two answering templates take the argument type as a parameter, so one body serves commands
 * with different arguments. The JSON descriptions of those arguments stand between the types and
 * the table, and app_commands() joins command names to functions.
 */
#include "commands/app_commands.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace garvik::commands {

namespace {

// Tells the user that web mode runs on the server, so no window can open on their own machine, and
// that they should look at the directory on the server.
constexpr std::string_view no_window_text =
    "Web 模式运行在服务器上，无法打开本机窗口；请在服务器上直接查看对应目录。";

// What a desktop host reads for these commands. Every kind is lenient, so here, where the arguments go unused, no
// request fails on them.
struct OpenPathArgs {
  std::optional<std::string> path;
};

struct OpenUrlArgs {
  std::optional<std::string> url;
};

// The run the page's top bar shows, for a desktop host's progress window.
enum class ProgressKind : std::uint8_t { download, area };

struct RunProgress {
  ProgressKind kind = ProgressKind::download;
  std::string state, stage;
  double total = 0, completed = 0, percent = 0;
};

struct SyncProgressArgs {
  // Kept as plain JSON; the RunProgress shape is tied to it only in the field list of
  // SyncProgressArgs below.
  json::Value progress;  // a RunProgress
  bool progress_overlay_enabled = false;
};

// An empty expected counts as success, so the caller sees the command as done.
template <class Args>
std::expected<void, Error> nothing_to_do(const Args&) {
  return {};
}

// Fails for whatever arguments come in: a path or URL is never looked at, and the text is copied
// into the Error.
template <class Args>
std::expected<void, Error> no_window(const Args&) {
  return std::unexpected(Error(std::string(no_window_text)));
}

}  // namespace
}  // namespace garvik::commands

// These specialisations must stay ahead of app_commands(), whose table instantiates code for the
// argument types. They also sit outside garvik::commands, because a template can only be
// specialised from a namespace that encloses it.
template <>
struct garvik::platform::json::Record<garvik::commands::OpenPathArgs> {
  using A = garvik::commands::OpenPathArgs;
  static constexpr std::string_view name = "OpenPathArgs";
  static constexpr auto fields = std::tuple{commands::field<commands::arg::OptionalText>("path", &A::path)};
};

template <>
struct garvik::platform::json::Record<garvik::commands::OpenUrlArgs> {
  using A = garvik::commands::OpenUrlArgs;
  static constexpr std::string_view name = "OpenUrlArgs";
  static constexpr auto fields = std::tuple{commands::field<commands::arg::OptionalText>("url", &A::url)};
};

template <>
struct garvik::platform::json::EnumNames<garvik::commands::ProgressKind> {
  static constexpr std::string_view name = "ProgressKind";
  // Same order as the enumerators, download being 0 and area 1. A new kind needs its name at the
  // matching place and a larger array size.
  static constexpr std::array<std::string_view, 2> names = {"download", "area"};
};

template <>
struct garvik::platform::json::Record<garvik::commands::RunProgress> {
  using P = garvik::commands::RunProgress;
  static constexpr std::string_view name = "RunProgress";
  static constexpr auto fields =
      std::tuple{required("kind", &P::kind),   required("state", &P::state),         required("stage", &P::stage),
                 required("total", &P::total), required("completed", &P::completed), required("percent", &P::percent)};
};

template <>
struct garvik::platform::json::Record<garvik::commands::SyncProgressArgs> {
  using A = garvik::commands::SyncProgressArgs;
  static constexpr std::string_view name = "SyncProgressArgs";
  static constexpr auto fields =
      std::tuple{commands::field<commands::arg::JsonAs<commands::RunProgress>>("progress", &A::progress),
                 commands::field<commands::arg::Flag>("progressOverlayEnabled", &A::progress_overlay_enabled)};
};

namespace garvik::commands {

protocol::AppVersion app_version() { return {.name = "Garvike", .version = "0.4.2", .build_id = ""}; }

std::expected<protocol::AppVersion, Error> get_app_version(const NoArgs&) { return app_version(); }

std::span<const Command> app_commands() {
  // Static because the returned span only points at the rows; an ordinary local array would be
  // gone once the function returns.
  static constexpr Command table[] = {
      command<get_app_version>("get_app_version"),
      command<no_window<OpenPathArgs>>("open_path"),
      command<no_window<OpenUrlArgs>>("open_external_url"),
      command<no_window<NoArgs>>("open_diagnostics_folder"),
      command<nothing_to_do<NoArgs>>("show_main_window"),
      command<nothing_to_do<NoArgs>>("reset_start_window"),
      command<nothing_to_do<NoArgs>>("reveal_start_window"),
      command<nothing_to_do<NoArgs>>("configure_start_window"),
      command<nothing_to_do<SyncProgressArgs>>("sync_download_progress"),
      command<nothing_to_do<NoArgs>>("dismiss_progress_overlay"),
  };
  return table;
}

}  // namespace garvik::commands
