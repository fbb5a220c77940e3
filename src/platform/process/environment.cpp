/*
 * Answers variable lookups either from getenv or from a fixed map.
 */
#include "platform/process/environment.h"

#include <cstdlib>

namespace garvik::platform::process {

namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    // A string_view need not end in a null byte, which getenv requires, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
};

}  // namespace

const Environment& process_environment() {
  // Built on the first call and kept until the program exits, so the returned reference stays
  // valid.
  static const ProcessEnvironment environment;
  return environment;
}

std::optional<std::string> FixedEnvironment::get(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

}  // namespace garvik::platform::process
