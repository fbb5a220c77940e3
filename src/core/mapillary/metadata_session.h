#pragma once
// One metadata session: a request of the web front end (or the console) handed to the metadata program, which is
// the area-fetch program started the same way. The request object goes to the program's standard input with its
// `accessToken` replaced by the resolved token; each standard-output line is one JSON value, either progress or,
// when it is an object with a `workspace` member, the session's result (the last one wins). Standard error is kept
// whole and shown on failure with the token redacted. A set cancel flag kills the program.
//
// The run itself holds no shared state: whoever calls it owns the "one session at a time" rule and the progress
// value, and supplies the remote cancel of a Google area job (the controller client lives above this layer).

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/value.h"
#include "platform/process/environment.h"
#include "platform/sync/cancel_flag.h"

namespace garvik::core::mapillary {

// The actions the metadata program answers (its HANDLERS table in garvik_meta/actions.py; a test keeps the two
// equal), and whether `action` is one of them.
std::span<const std::string_view> metadata_actions();
bool is_metadata_action(std::string_view action);

// The given token if there is one; else MAPILLARY_ACCESS_TOKEN as it stands (not trimmed, possibly empty); else "".
std::string fallback_mapillary_token(const std::optional<std::string>& token,
                                     const platform::process::Environment& environment);

// The request's `provider` text, else the session file's, else none (the caller then uses "mapillary").
std::optional<std::string> request_provider(const platform::json::Value& request,
                                            const platform::json::Value& session);

struct MetadataSessionHooks {
  // Each progress line as it stands; none drops them ("operations").
  std::function<void(platform::json::Value)> progress;
  // Called at a cancel of a Google "session_fetch", before the program is killed, with the session file path
  // (none when the request named no folder). Its error becomes the run's error.
  std::function<std::expected<void, Error>(const std::optional<std::filesystem::path>& session_file)>
      cancel_area_job;
};

// Runs one session to its end; the value of the last result line, or the error text of the failure.
std::expected<platform::json::Value, Error> run_metadata_session(
    platform::json::Value request, const platform::sync::CancelFlag& cancel, const MetadataSessionHooks& hooks,
    const platform::process::Environment& environment = platform::process::process_environment());

// The progress value after a successful session: completed 1, images the result's summary.count (null without),
// stage "complete", total 1.
platform::json::Value final_metadata_progress(const platform::json::Value& result);

}  // namespace garvik::core::mapillary
