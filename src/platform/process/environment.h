#pragma once
// Environment: read access to environment variables behind a seam, so settings read from the environment can be
// tested without touching the process's own variables.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace garvik::platform::process {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value, or none when it is not set.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The process's own environment (getenv).
const Environment& process_environment();

// A fixed set of variables, for tests.
class FixedEnvironment final : public Environment {
 public:
  FixedEnvironment() = default;
  FixedEnvironment(std::initializer_list<std::pair<const std::string, std::string>> values) : values_(values) {}
  std::optional<std::string> get(std::string_view name) const override;
  void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace garvik::platform::process
