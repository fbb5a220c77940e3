#pragma once
// garvik::Error: a failure as plain message texts, the outermost first, followed by its chain of causes, and a kind
// that code acts on. Texts are for people and may be reworded or wrapped; the kind is what callers decide by, so
// wrapping an error in context keeps its kind. Fallible functions return std::expected<T, Error>; exceptions never
// cross module boundaries.

#include <string>
#include <string_view>
#include <vector>

namespace garvik {

class Error {
 public:
  // Only the kinds some caller treats differently; everything else is `other`.
  enum class Kind {
    other,
    cancelled,  // a cancel flag ended the work; not a failure of the item
    not_found,  // the file or thing asked for is not there
    closed,     // the receiving end of a queue went away, so the sender stops without blaming the item
    too_large,  // an answer exceeded the size it was allowed
    wrong_size,  // an image's dimensions differ from the ones expected
    refused,     // the other side refused the request for good: sending it again gets the same answer
    not_regular,  // a path meant to name a regular file names a folder, a FIFO, a device or a socket
  };

  explicit Error(std::string message, Kind kind = Kind::other) : messages_{std::move(message)}, kind_(kind) {}

  // The outermost message.
  const std::string& message() const { return messages_.front(); }
  // Messages below the outermost one, nearest cause first.
  std::vector<std::string> causes() const { return {messages_.begin() + 1, messages_.end()}; }

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }

  // Wraps this error as the cause of a new outer message; the kind stays.
  Error context(std::string outer) &&;
  Error context(std::string outer) const&;

  // All messages, outermost first, joined by the separator ("a: b: c").
  std::string chain(std::string_view separator = ": ") const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> messages_;
  Kind kind_ = Kind::other;
};

}  // namespace garvik
