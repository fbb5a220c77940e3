#pragma once
// Command arguments. A command's arguments are a record whose fields are declared with `field<arg::Kind>`:
//
//   struct JobIdArgs {
//     std::string job_id;
//   };
//   template <> struct json::Record<commands::JobIdArgs> {
//     using T = commands::JobIdArgs;
//     static constexpr std::string_view name = "JobIdArgs";
//     static constexpr auto fields = std::tuple{commands::field<commands::arg::Text>("jobId", &T::job_id)};
//   };
//
// read_args reads the fields from the request's `args` value in declared order; the first that does not fit ends
// the read with its kind's error, before the handler runs. Unlike a record read from a file, arguments are lenient:
// a value of the wrong type in an optional kind counts as absent, 0 or false (StartToken alone refuses it), and when
// `args` is not a JSON object every key is missing. Each kind says whether its key is `needed` (a missing one is an
// error); the page's contract (web-types) marks the others optional.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/job_config.h"
#include "platform/error/error.h"
#include "platform/json/record.h"
#include "platform/json/value.h"
#include "protocol/area_request_records.h"

namespace garvik::commands {

namespace json = platform::json;

namespace arg {

// The member's text; "缺少参数: {key}" when it is missing or not a JSON string.
struct Text {
  static constexpr bool needed = true;
  using type = std::string;
  static std::expected<type, Error> read(const json::Value* member, std::string_view key);
};

// The member's text, or none when it is missing or not a JSON string.
struct OptionalText {
  static constexpr bool needed = false;
  using type = std::optional<std::string>;
  static std::expected<type, Error> read(const json::Value* member, std::string_view key);
};

// The token a page makes for one start, so that after a reload it can find the job that start filed: none when the
// member is missing or null, otherwise a text of 8 to 128 letters, digits, '-' or '_'. Anything else refuses the
// start ("{key} must be 8 to 128 letters, digits, '-' or '_'"), since a token the page could not match again would
// lose the job as surely as none.
struct StartToken {
  static constexpr bool needed = false;
  using type = std::optional<std::string>;
  static std::expected<type, Error> read(const json::Value* member, std::string_view key);
};

// A JSON unsigned integer up to 65535; "缺少参数: {key}" otherwise.
struct Port {
  static constexpr bool needed = true;
  using type = std::uint16_t;
  static std::expected<type, Error> read(const json::Value* member, std::string_view key);
};

// A JSON unsigned integer up to 65535, or none.
struct OptionalPort {
  static constexpr bool needed = false;
  using type = std::optional<std::uint16_t>;
  static std::expected<type, Error> read(const json::Value* member, std::string_view key);
};

// A JSON unsigned integer, or none (a position, a count limit).
struct OptionalCount {
  static constexpr bool needed = false;
  using type = std::optional<std::uint64_t>;
  static std::expected<type, Error> read(const json::Value* member, std::string_view key);
};

// A JSON boolean; anything else is false.
struct Flag {
  static constexpr bool needed = false;
  using type = bool;
  static std::expected<type, Error> read(const json::Value* member, std::string_view key);
};

// The texts among an array's elements, in order; other elements are skipped, and a member that is no array holds
// none.
struct TextList {
  static constexpr bool needed = false;
  using type = std::vector<std::string>;
  static std::expected<type, Error> read(const json::Value* member, std::string_view key);
};

// Any JSON value as it came; a missing member is null.
struct Json {
  static constexpr bool needed = false;
  using type = json::Value;
  static std::expected<type, Error> read(const json::Value* member, std::string_view key);
};

// The member read as a JobConfig (a missing member reads as null); "下载配置无效: {reader's text}".
struct Config {
  static constexpr bool needed = true;
  using type = core::JobConfig;
  static std::expected<type, Error> read(const json::Value* member, std::string_view key);
};

// The member read as an protocol::AreaMetadataRequest (a missing member reads as null); "区域元信息请求无效: {reader's text}".
struct AreaRequest {
  static constexpr bool needed = true;
  using type = protocol::AreaMetadataRequest;
  static std::expected<type, Error> read(const json::Value* member, std::string_view key);
};

// A value the handler reads itself as a `Shape` (a request object, whose error then names the request), or that
// only a desktop host reads: any JSON value as it came, like Json, but the page's contract types it as the record's
// read form (and needs it, since a missing one reads as null, which no such record accepts).
template <json::IsRecord Shape>
struct JsonAs {
  static constexpr bool needed = true;
  using type = json::Value;
  using shape = Shape;
  static std::expected<type, Error> read(const json::Value* member, std::string_view key) {
    return Json::read(member, key);
  }
};

}  // namespace arg

// One argument field: the key and the member it fills, read by `Kind`.
template <class Kind, class Owner, class Member>
  requires std::same_as<typename Kind::type, Member>
constexpr auto field(std::string_view key, Member Owner::*member) {
  return json::Field<Owner, Member, Kind>{key, member};
}

// The arguments of a command that takes none (whatever `args` holds is ignored).
struct NoArgs {};

// The arguments of a command that takes one request object of a known record, read by the handler itself (so its
// error names the request); the page's contract names them `<Shape's name>Args`.
template <json::IsRecord Shape>
struct RequestOf {
  json::Value request;
};

// The arguments of a command addressed to a controller service.
struct ServerUrlArgs {
  std::string server_url;
};

// The arguments of a command on one file or folder.
struct PathArgs {
  std::string path;
};

// The member `key` of `args`, or none when `args` is not an object or has no such member.
const json::Value* find_arg(const json::Value& args, std::string_view key);

template <json::IsRecord Args>
std::expected<Args, Error> read_args(const json::Value& args) {
  Args record{};
  std::optional<Error> failure;
  json::for_each_field<Args>([&](const auto& field) {
    if (failure) return;
    using Kind = typename std::remove_cvref_t<decltype(field)>::codec;
    auto value = Kind::read(find_arg(args, field.key), field.key);
    if (!value) {
      failure = std::move(value.error());
    } else {
      record.*field.member = std::move(*value);
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  return record;
}

}  // namespace garvik::commands

namespace garvik::platform::json {

template <>
struct Record<commands::NoArgs> {
  static constexpr std::string_view name = "NoArgs";
  static constexpr auto fields = std::tuple<>{};
};

template <IsRecord Shape>
struct Record<commands::RequestOf<Shape>> {
  using T = commands::RequestOf<Shape>;
  static constexpr std::string_view base = Record<Shape>::name;
  static constexpr std::string_view suffix = "Args";
  static constexpr auto storage = [] {
    std::array<char, base.size() + suffix.size()> out{};
    std::ranges::copy(base, out.begin());
    std::ranges::copy(suffix, out.begin() + static_cast<std::ptrdiff_t>(base.size()));
    return out;
  }();
  static constexpr std::string_view name{storage.data(), storage.size()};
  static constexpr auto fields = std::tuple{commands::field<commands::arg::JsonAs<Shape>>("request", &T::request)};
};

template <>
struct Record<commands::ServerUrlArgs> {
  using T = commands::ServerUrlArgs;
  static constexpr std::string_view name = "ServerUrlArgs";
  static constexpr auto fields = std::tuple{commands::field<commands::arg::Text>("serverUrl", &T::server_url)};
};

template <>
struct Record<commands::PathArgs> {
  using T = commands::PathArgs;
  static constexpr std::string_view name = "PathArgs";
  static constexpr auto fields = std::tuple{commands::field<commands::arg::Text>("path", &T::path)};
};

}  // namespace garvik::platform::json
