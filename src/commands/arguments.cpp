/*
 * Turns one member of a command's JSON arguments into a typed value, with one reader per argument
 * kind. find_arg gives a null pointer for an absent member, and the reader decides whether that is
 * an error, an empty value or a default. The readers keep no state, and those for ports and counts
 * share helpers so that they agree on what counts as a number.
 */
#include "commands/arguments.h"

#include <algorithm>

#include <fmt/format.h>

namespace garvik::commands {

namespace {

// Also used for a member that is present but unfit, so port 70000 is reported as missing.
Error missing(std::string_view key) { return Error(fmt::format("缺少参数: {}", key)); }

// Nothing is converted: the text "80" gives none.
std::optional<std::uint64_t> unsigned_value(const json::Value* member) {
  if (member == nullptr || json::kind_of(*member) != json::Kind::unsigned_integer) return std::nullopt;
  return member->get<std::uint64_t>();
}

std::optional<std::uint16_t> port_value(const json::Value* member) {
  auto value = unsigned_value(member);
  // The range is checked before the cast, which would otherwise wrap 65536 to port 0. Port 0
  // itself passes.
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

// The pointer refers into args, so it holds only while args lives unchanged. A member set to null
// is found and gives a valid pointer, unlike a missing one.
const json::Value* find_arg(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

namespace arg {

// An empty text is accepted; a command that needs more has to check for it.
std::expected<std::string, Error> Text::read(const json::Value* member, std::string_view key) {
  if (member == nullptr || !member->is_string()) return std::unexpected(missing(key));
  return member->get<std::string>();
}

std::expected<std::optional<std::string>, Error> OptionalText::read(const json::Value* member, std::string_view) {
  // This is a success that holds no value, not an error.
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::expected<std::optional<std::string>, Error> StartToken::read(const json::Value* member, std::string_view key) {
  if (member == nullptr || member->is_null()) return std::nullopt;
  // Explicit ASCII ranges keep the check independent of the locale. They also make bytes and
  // characters the same, so size() below measures the length the message speaks of.
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  if (member->is_string()) {
    std::string token = member->get<std::string>();
    if (token.size() >= 8 && token.size() <= 128 && std::ranges::all_of(token, allowed)) return token;
  }
  return std::unexpected(Error(fmt::format("{} must be 8 to 128 letters, digits, '-' or '_'", key)));
}

std::expected<std::uint16_t, Error> Port::read(const json::Value* member, std::string_view key) {
  auto port = port_value(member);
  if (!port) return std::unexpected(missing(key));
  return *port;
}

std::expected<std::optional<std::uint16_t>, Error> OptionalPort::read(const json::Value* member, std::string_view) {
  return port_value(member);
}

std::expected<std::optional<std::uint64_t>, Error> OptionalCount::read(const json::Value* member, std::string_view) {
  return unsigned_value(member);
}

std::expected<bool, Error> Flag::read(const json::Value* member, std::string_view) {
  return member != nullptr && member->is_boolean() && member->get<bool>();
}

std::expected<std::vector<std::string>, Error> TextList::read(const json::Value* member, std::string_view) {
  std::vector<std::string> texts;
  if (member == nullptr || !member->is_array()) return texts;
  for (const auto& element : *member) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

std::expected<json::Value, Error> Json::read(const json::Value* member, std::string_view) {
  // The value is copied, so the result does not depend on the lifetime of args.
  return member ? *member : json::Value();
}

std::expected<core::JobConfig, Error> Config::read(const json::Value* member, std::string_view) {
  // A missing member goes to the record reader as null, so its refusal carries the same prefix as
  // that of a malformed one.
  auto config = json::read<core::JobConfig>(member ? *member : json::Value());
  if (!config) return std::unexpected(Error(fmt::format("下载配置无效: {}", config.error().message())));
  return config;
}

std::expected<protocol::AreaMetadataRequest, Error> AreaRequest::read(const json::Value* member, std::string_view) {
  // Works like Config::read, with a prefix of its own that tells which argument was refused.
  auto request = json::read<protocol::AreaMetadataRequest>(member ? *member : json::Value());
  if (!request) return std::unexpected(Error(fmt::format("区域元信息请求无效: {}", request.error().message())));
  return request;
}

}  // namespace arg

}  // namespace garvik::commands
