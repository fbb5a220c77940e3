#pragma once
// garvik::Error: a failure as plain message texts, the outermost first, followed by its chain of causes.
// Fallible functions return std::expected<T, Error>; exceptions never cross module boundaries.

#include <string>
#include <string_view>
#include <vector>

namespace garvik {

class Error {
 public:
  explicit Error(std::string message) : messages_{std::move(message)} {}

  // The outermost message.
  const std::string& message() const { return messages_.front(); }
  // Messages below the outermost one, nearest cause first.
  std::vector<std::string> causes() const { return {messages_.begin() + 1, messages_.end()}; }

  // Wraps this error as the cause of a new outer message.
  Error context(std::string outer) &&;
  Error context(std::string outer) const&;

  // All messages, outermost first, joined by the separator ("a: b: c").
  std::string chain(std::string_view separator = ": ") const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> messages_;
};

}  // namespace garvik
