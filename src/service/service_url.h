#pragma once
// Controller base URLs as every caller writes them, and the pairing rule of the calls that change a controller's
// state: when a pairing code must be sent, and what a valid one looks like.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace garvik::service {

inline constexpr std::string_view default_service_url = "http://127.0.0.1:8787";
// The request header that carries the pairing code to the controller's write calls.
inline constexpr std::string_view pairing_header = "x-garvik-pairing-code";
// The environment variable that hands a pairing code to a child program (controller service or worker), so the
// code never shows on a command line.
inline constexpr std::string_view pairing_code_variable = "GARVIK_WORKER_PAIRING_CODE";

// Trimmed, without trailing "/", the local default when nothing is left. Nothing else is checked.
std::string normalize_service_url(std::string_view url);

// The base and the path with exactly one "/" between them.
std::string join_service_url(std::string_view base, std::string_view path);

// The trimmed text, or none when absent or blank.
std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& text);

// localhost (any letter case), 127.0.0.0/8 and ::1, brackets and surrounding blanks ignored. An IPv4-mapped IPv6
// address is not loopback.
bool is_loopback_host(std::string_view host);

// The trimmed code when it is 4-64 ASCII letters, digits, '-' or '_'.
std::expected<std::string, Error> validate_pairing_code(std::string_view code);

// The code to send to a controller on `host`: a given code (validated, never dropped), none for a loopback host,
// else the refusal "连接远程主控需要填写配对码".
std::expected<std::optional<std::string>, Error> pairing_code_for_controller(
    std::string_view host, const std::optional<std::string>& code);

// The host of a URL as a browser's URL parser reports it: lower-case names, IPv4 numbers in dotted form, IPv6 in
// brackets, the empty text for a URL without a host (such as "localhost:8787", whose scheme is "localhost").
// Fails for texts that are not URLs at all ("127.0.0.1:8787" has no scheme).
std::expected<std::string, Error> url_host(std::string_view url);

// The host of a write call's controller after `normalize_service_url`, then the pairing code to send to it. A URL
// that does not parse fails with "控制服务地址无效：{}".
std::expected<std::optional<std::string>, Error> pairing_for_write_call(std::string_view normalized_base,
                                                                        const std::optional<std::string>& code);

}  // namespace garvik::service
