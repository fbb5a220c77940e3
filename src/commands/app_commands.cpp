#include "commands/app_commands.h"

namespace garvik::commands {

namespace {

constexpr std::string_view no_window_text =
    "Web 模式运行在服务器上，无法打开本机窗口；请在服务器上直接查看对应目录。";

std::expected<void, Error> nothing_to_do(const NoArgs&) { return {}; }

std::expected<void, Error> no_window(const NoArgs&) { return std::unexpected(Error(std::string(no_window_text))); }

}  // namespace

protocol::AppVersion app_version() { return {.name = "Garvike", .version = "0.4.2", .build_id = ""}; }

std::expected<protocol::AppVersion, Error> get_app_version(const NoArgs&) { return app_version(); }

std::span<const Command> app_commands() {
  static constexpr Command table[] = {
      command<get_app_version>("get_app_version"),
      command<no_window>("open_path"),
      command<no_window>("open_external_url"),
      command<no_window>("open_diagnostics_folder"),
      command<nothing_to_do>("show_main_window"),
      command<nothing_to_do>("reset_start_window"),
      command<nothing_to_do>("reveal_start_window"),
      command<nothing_to_do>("configure_start_window"),
      command<nothing_to_do>("sync_download_progress"),
      command<nothing_to_do>("dismiss_progress_overlay"),
  };
  return table;
}

}  // namespace garvik::commands
