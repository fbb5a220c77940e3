#include "commands/metadata_commands.h"

#include <mutex>

#include "platform/text/utf8.h"

namespace garvik::commands {

std::expected<platform::json::Value, Error> metadata_progress(const NoArgs&, Services& services) {
  std::lock_guard lock(services.metadata.progress_mutex);
  return services.metadata.progress;
}

std::expected<void, Error> cancel_metadata(const NoArgs&, Services& services) {
  services.metadata.cancel = true;
  return {};
}

std::expected<std::optional<std::string>, Error> load_mapillary_token(const NoArgs&, Services& services,
                                                                     const Caller& caller) {
  if (!caller.on_this_machine) return std::nullopt;
  auto token = services.environment.get("MAPILLARY_ACCESS_TOKEN");
  if (!token || !platform::text::is_valid_utf8(*token) || platform::text::is_blank(*token)) return std::nullopt;
  return token;
}

std::expected<void, Error> save_mapillary_token(const NoArgs&) {
  return std::unexpected(Error(
      "Web 模式运行在无桌面环境，无法访问系统凭据管理器；请通过环境变量 MAPILLARY_ACCESS_TOKEN 提供 Mapillary API "
      "key。"));
}

std::span<const Command> metadata_commands() {
  static constexpr Command table[] = {
      command<metadata_progress>("metadata_progress"),
      command<cancel_metadata>("cancel_metadata"),
      command<load_mapillary_token>("load_mapillary_token"),
      command<save_mapillary_token>("save_mapillary_token"),
      command<RequestArgs>("metadata_request"),
  };
  return table;
}

}  // namespace garvik::commands
