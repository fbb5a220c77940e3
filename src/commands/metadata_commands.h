#pragma once
// The Mapillary metadata session: its progress and cancel flag, the access token it runs with, and the request
// that starts it. The session's state lives in Services::metadata.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "commands/registry.h"
#include "platform/error/error.h"
#include "platform/json/typescript.h"
#include "platform/json/value.h"
#include "protocol/metadata_actions.h"

namespace garvik::commands {

namespace arg {
// A request for the metadata program: any JSON value as it came (garvik checks a few keys, the program the rest),
// which the page's contract types by its action: `MetadataRequest<A>` is the action's record with `action: A`, and
// `MetadataRequest` any of them.
struct MetadataRequest {
  static constexpr bool needed = true;
  using type = json::Value;
  static std::expected<type, Error> read(const json::Value* member, std::string_view key) {
    return Json::read(member, key);
  }
  static std::string typescript(json::TypeScriptWriter& writer) {
    const std::string requests = writer.read_type<protocol::MetadataRequests>();
    writer.add_text(fmt::format(
        "/** A metadata request of action A (any action by default): the action's fields and the action. */\n"
        "export type MetadataRequest<A extends keyof {0} = keyof {0}> = {{ [K in A]: {{ action: K }} & {0}[K] }}[A];\n",
        requests));
    return "MetadataRequest";
  }
};
}  // namespace arg

struct MetadataRequestArgs {
  json::Value request;
};

// The session's progress as last reported: {"completed", "images", "stage", "total"}.
std::expected<platform::json::Value, Error> metadata_progress(const NoArgs& args, Services& services);

// Hands one front-end request to the metadata program and answers its result. One session runs at a time (a
// second gets "已有元信息任务正在运行"); "operations" runs beside it and touches nothing shared. The running flag is
// released however the session ends.
std::expected<platform::json::Value, Error> metadata_request(const MetadataRequestArgs& args, Services& services);

// Cancels the controller area job the session file names, if it names one. Only an http(s) controller on this
// machine and a job id of letters, digits, "-" and "_" are contacted: the file is data a project may have brought
// from elsewhere, and its text must not steer the request to another host or another path.
std::expected<void, Error> cancel_session_area_job(const std::optional<std::filesystem::path>& session_file);

// http or https, no user part, and a loopback host: 127.x.y.z, localhost, *.localhost or [::1].
bool is_loopback_service_url(std::string_view url);

// Asks a running session to stop; answers null at once.
std::expected<void, Error> cancel_metadata(const NoArgs& args, Services& services);

// MAPILLARY_ACCESS_TOKEN as set, or null when it is unset, blank or not UTF-8. Only a caller on this machine gets
// it: the token is the user's credential, not something to hand to a browser elsewhere on the LAN.
std::expected<std::optional<std::string>, Error> load_mapillary_token(const NoArgs& args, Services& services,
                                                                     const Caller& caller);

// There is no credential store to save into: the token comes from the environment only. The token a desktop
// host would save is read leniently, so the refusal is the same whatever the request holds.
struct TokenArgs {
  std::optional<std::string> token;
};
std::expected<void, Error> save_mapillary_token(const TokenArgs& args);

std::span<const Command> metadata_commands();

}  // namespace garvik::commands

template <>
struct garvik::platform::json::Record<garvik::commands::TokenArgs> {
  using A = garvik::commands::TokenArgs;
  static constexpr std::string_view name = "TokenArgs";
  static constexpr auto fields = std::tuple{commands::field<commands::arg::OptionalText>("token", &A::token)};
};

template <>
struct garvik::platform::json::Record<garvik::commands::MetadataRequestArgs> {
  using T = garvik::commands::MetadataRequestArgs;
  static constexpr std::string_view name = "MetadataRequestArgs";
  static constexpr auto fields =
      std::tuple{commands::field<commands::arg::MetadataRequest>("request", &T::request)};
};
