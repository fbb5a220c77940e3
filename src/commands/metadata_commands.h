#pragma once
// The Mapillary metadata session: its progress and cancel flag, the access token it runs with, and the request
// that starts it. The session's state lives in Services::metadata.

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "commands/registry.h"
#include "platform/error/error.h"
#include "platform/json/value.h"

namespace garvik::commands {

// The session's progress as last reported: {"completed", "images", "stage", "total"}.
std::expected<platform::json::Value, Error> metadata_progress(const NoArgs& args, Services& services);

// Asks a running session to stop; answers null at once.
std::expected<void, Error> cancel_metadata(const NoArgs& args, Services& services);

// MAPILLARY_ACCESS_TOKEN as set, or null when it is unset, blank or not UTF-8. Only a caller on this machine gets
// it: the token is the user's credential, not something to hand to a browser elsewhere on the LAN.
std::expected<std::optional<std::string>, Error> load_mapillary_token(const NoArgs& args, Services& services,
                                                                     const Caller& caller);

// There is no credential store to save into: the token comes from the environment only.
std::expected<void, Error> save_mapillary_token(const NoArgs& args);

std::span<const Command> metadata_commands();

}  // namespace garvik::commands
