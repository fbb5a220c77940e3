#pragma once
// route_request: answers one HTTP request of the web launcher on the thread that received it. It serves the front
// end (index page behind the start-page gate, with the web-mode flag put in; assets from the dist folder or the
// built-in file tree), streams files named on GET /api/file, and carries POST /api/invoke to the dispatcher. A
// route that fails before replying is reported on the failure sink and answered with an empty 500. Nothing is
// cached: every request reads its files afresh.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/embed/file_tree.h"
#include "platform/http/server.h"
#include "commands/services.h"
#include "web_launcher/access.h"

namespace garvik::web_launcher {

inline constexpr std::string_view web_mode_flag = "<script>window.__GARVIK_WEB__ = true;</script>";

struct RouterContext {
  std::shared_ptr<commands::Services> services;
  std::optional<std::string> dist_dir;
  const platform::embed::FileTree* embedded = nullptr;
  AccessPolicy access;
  // Receives each route failure text; by default a line "web: 请求处理失败: {}" on standard error.
  std::function<void(const std::string&)> report_failure;
};

platform::http::ServerResponse route_request(const RouterContext& context, const platform::http::ServerRequest& request);

// The refusal for a request that may not be served (wrong Host, a LAN client without the key, a command post or
// file read from a foreign page), decided on its head alone so that a refused body is never read.
std::optional<platform::http::ServerResponse> refuse_request(const RouterContext& context,
                                                             const platform::http::ServerRequest& request);

// The Content-Type for a path's extension (ASCII case ignored); "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view path);

// Query value decoding: "+" is a blank, "%XX" a byte, a "%" without two hex digits stays as it is.
std::string decode_query_value(std::string_view value);

// The page with the web-mode flag before the first "</head>" (or in front), unless it already has one.
std::string inject_web_mode_flag(std::string page);

}  // namespace garvik::web_launcher
