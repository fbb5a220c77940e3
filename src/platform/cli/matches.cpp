/*
 * Holds the parts of Matches that need no template: lookup of entries, the chosen subcommand, and
 * the errors for missing or mistyped values. Lookups go through find, where null means the
 * argument has no entry. Absent input comes back as a UsageError, while reading a value as the
 * wrong type ends the process.
 */
#include "platform/cli/matches.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace garvik::platform::cli {

namespace {

const char* held_type(const Value& value) {
  // Indexed by the variant's position, so the order must follow the alternatives of Value; a text
  // value has index 1 and gives "text".
  static constexpr const char* names[] = {"bool", "text", "u8", "u16", "u32", "u64", "f64"};
  return names[value.index()];
}

}  // namespace

// An entry filled from a default or from the environment gives false here although contains()
// gives true.
bool Matches::given(const std::string& id) const {
  const auto* entry = find(id);
  return entry != nullptr && entry->source == ValueSource::command_line;
}

const Matches::Entry* Matches::find(const std::string& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

// A second call replaces the earlier choice. The nested matches are held by shared pointer, so
// copies of this object share them, and the returned reference does not move with the parent.
Matches& Matches::set_subcommand(std::string name) {
  subcommand_.emplace(std::move(name), std::make_shared<Matches>());
  return *subcommand_->second;
}

std::expected<std::pair<std::string, const Matches*>, UsageError> Matches::subcommand() const {
  if (!subcommand_) {
    return std::unexpected(
        UsageError{ErrorKind::missing_subcommand, "a subcommand is required but one was not provided"});
  }
  // The pointer stays owned by this object and must not outlive it.
  return std::pair<std::string, const Matches*>{subcommand_->first, subcommand_->second.get()};
}

UsageError Matches::missing_required(const std::string& id) {
  return {ErrorKind::missing_required_argument, fmt::format("the following required argument was not provided: {}", id)};
}

UsageError Matches::unrecognized_subcommand(const std::string& name) {
  return {ErrorKind::invalid_subcommand, fmt::format("the subcommand '{}' wasn't recognized", name)};
}

void Matches::mismatch(const std::string& id, const char* wanted, const Value& held) {
  std::fflush(stdout);
  fmt::print(stderr, "Mismatch between definition and access of `{}`. The value is stored as {}, read as {}\n", id,
             held_type(held), wanted);
  std::abort();
}

}  // namespace garvik::platform::cli
