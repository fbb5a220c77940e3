#pragma once
// What the parser found for one command: typed values by argument id, and the chosen subcommand with its own
// matches. Programs read them through a RecordCommand (record_command.h), which takes each id and type from the
// argument's declaration; asking for a type other than the one the definition declared is a programming error and
// stops the process.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace garvik::platform::cli {

using Value = std::variant<bool, std::string, std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, double>;

enum class ErrorKind {
  display_help,
  display_version,
  // A command that needs a subcommand was given nothing: its help, as a usage error.
  help_on_empty,
  missing_subcommand,
  invalid_subcommand,
  unknown_argument,
  missing_required_argument,
  invalid_value,
  value_validation,
  no_value,
  unexpected_value,
  given_twice,
};

// A failure found while parsing or while converting the matches into a record.
struct UsageError {
  ErrorKind kind;
  std::string message;
};

enum class ValueSource { default_value, environment, command_line };

class Matches {
 public:
  struct Entry {
    std::vector<Value> values;
    std::vector<std::string> raw;
    ValueSource source = ValueSource::default_value;
  };

  // True when the argument has a value from any source.
  bool contains(const std::string& id) const { return entries_.contains(id); }
  // True when the argument was typed on the command line.
  bool given(const std::string& id) const;

  template <class T>
  std::optional<T> get(const std::string& id) const {
    const auto* entry = find(id);
    if (entry == nullptr || entry->values.empty()) return std::nullopt;
    return as<T>(id, entry->values.front());
  }

  template <class T>
  std::vector<T> get_many(const std::string& id) const {
    std::vector<T> out;
    if (const auto* entry = find(id)) {
      for (const auto& value : entry->values) out.push_back(as<T>(id, value));
    }
    return out;
  }

  // A value the record cannot do without; its absence means the definition and the conversion disagree.
  template <class T>
  std::expected<T, UsageError> required(const std::string& id) const {
    if (auto value = get<T>(id)) return std::move(*value);
    return std::unexpected(missing_required(id));
  }

  // The chosen subcommand's name and matches, or the missing-subcommand error.
  std::expected<std::pair<std::string, const Matches*>, UsageError> subcommand() const;
  const std::string* subcommand_name() const { return subcommand_ ? &subcommand_->first : nullptr; }

  static UsageError missing_required(const std::string& id);
  static UsageError unrecognized_subcommand(const std::string& name);

  // Parser side.
  Entry& entry(const std::string& id) { return entries_[id]; }
  const Entry* find(const std::string& id) const;
  Matches& set_subcommand(std::string name);

 private:
  [[noreturn]] static void mismatch(const std::string& id, const char* wanted, const Value& held);

  template <class T>
  static T as(const std::string& id, const Value& value) {
    if (const T* held = std::get_if<T>(&value)) return *held;
    mismatch(id, type_name<T>(), value);
  }

  template <class T>
  static const char* type_name() {
    if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, std::string>) return "text";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else return "f64";
  }

  std::map<std::string, Entry> entries_;
  std::optional<std::pair<std::string, std::shared_ptr<Matches>>> subcommand_;
};

}  // namespace garvik::platform::cli
