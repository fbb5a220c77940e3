#pragma once
// Regex: a compiled PCRE2 pattern (UTF-8 mode, Unicode classes, leftmost-first matching, named groups, inline
// flags such as (?i)). A compiled pattern is immutable and may be shared between threads.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace garvik::platform::text {

class Regex;

// One match: the whole match and its capture groups as views into the subject.
class RegexMatch {
 public:
  std::size_t begin() const { return spans_[0].first; }
  std::size_t end() const { return spans_[0].second; }
  std::string_view text() const { return group(0).value_or(std::string_view()); }
  // A numbered group, or none when it did not take part in the match.
  std::optional<std::string_view> group(std::size_t index) const;
  // A named group, or none when the pattern has no such name or it did not take part.
  std::optional<std::string_view> group(std::string_view name) const;

 private:
  friend class Regex;
  static constexpr std::size_t unset = static_cast<std::size_t>(-1);
  std::string_view subject_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
  const Regex* regex_ = nullptr;
};

class Regex {
 public:
  static std::expected<Regex, Error> compile(std::string_view pattern);

  // The leftmost match starting at or after `start`, or none.
  std::optional<RegexMatch> find(std::string_view subject, std::size_t start = 0) const;
  // Every match, leftmost first and without overlap.
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  bool matches(std::string_view subject) const { return find(subject).has_value(); }

  std::optional<std::size_t> group_number(std::string_view name) const;

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
};

// The pattern text that matches `literal` exactly.
std::string regex_escape(std::string_view literal);

}  // namespace garvik::platform::text
