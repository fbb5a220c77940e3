// Wraps PCRE2's 8-bit interface, whose header needs the code unit width defined before it is
// included. compile builds the pattern and hands it to a shared holder; find runs it with match
// data of its own for each call and copies the offsets into a RegexMatch, and find_all repeats
// find from the end of the previous match. A RegexMatch keeps a view of the subject and a pointer
// to its Regex, so the subject's bytes must outlive it, and the Regex too for lookups by name.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/text/regex.h"

#include <pcre2.h>

#include <fmt/format.h>

namespace garvik::platform::text {

// Copies of a Regex share one Code, so the pattern is freed when the last owner goes.
// pcre2_code_free accepts null.
struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  // A negative result means no usable message was produced, so the bare number is shown instead.
  return n < 0 ? fmt::format("error {}", code) : std::string(reinterpret_cast<char*>(buffer), n);
}

}  // namespace

std::expected<Regex, Error> Regex::compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // UCP makes classes such as \w follow Unicode, and MATCH_INVALID_UTF lets a subject with
  // malformed bytes be searched, with no match running across them.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (code == nullptr) {
    return std::unexpected(
        Error(fmt::format("invalid pattern at offset {}: {}", static_cast<std::size_t>(offset), pcre2_message(error))));
  }
  Regex regex;
  auto holder = std::make_shared<Code>();
  holder->code = code;
  regex.code_ = std::move(holder);
  return regex;
}

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t start) const {
  // A start equal to the size is allowed, because an empty match can still be found at the very
  // end.
  if (start > subject.size()) return std::nullopt;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                       data.get(), nullptr);
  // Negative codes cover both "no match" and matching errors such as an exceeded limit; callers
  // see none for either.
  if (rc <= 0) return std::nullopt;
  PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  std::uint32_t pairs = pcre2_get_ovector_count(data.get());
  RegexMatch match;
  match.subject_ = subject;
  // Points at this object rather than at the shared code, so a Regex that is moved or destroyed
  // cannot serve its earlier matches' named groups.
  match.regex_ = this;
  for (std::uint32_t i = 0; i < pairs; ++i) {
    PCRE2_SIZE b = ovector[2 * i], e = ovector[2 * i + 1];
    // rc is one more than the highest group that was set. Later groups, and skipped ones before
    // it, get an unset pair so that spans_ stays indexed by group number.
    if (b == PCRE2_UNSET || i >= static_cast<std::uint32_t>(rc)) {
      match.spans_.emplace_back(RegexMatch::unset, RegexMatch::unset);
    } else {
      match.spans_.emplace_back(b, e);
    }
  }
  return match;
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  std::size_t start = 0;
  while (auto m = find(subject, start)) {
    // An empty match would be found again at the same place forever, so the search moves one byte
    // past it. For a* on "baa" the starts are 0, 1 and 3, then 4 ends the loop.
    start = m->end() > m->begin() ? m->end() : m->end() + 1;
    out.push_back(std::move(*m));
    if (start > subject.size()) break;
  }
  return out;
}

std::optional<std::size_t> Regex::group_number(std::string_view name) const {
  // PCRE2 expects a zero-terminated name, which a view does not guarantee.
  std::string key(name);
  int n = pcre2_substring_number_from_name(code_->code, reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::optional<std::string_view> RegexMatch::group(std::size_t index) const {
  // A group that matched nothing but took part gives an empty view, not none.
  if (index >= spans_.size() || spans_[index].first == unset) return std::nullopt;
  return subject_.substr(spans_[index].first, spans_[index].second - spans_[index].first);
}

std::optional<std::string_view> RegexMatch::group(std::string_view name) const {
  auto index = regex_->group_number(name);
  if (!index) return std::nullopt;
  return group(*index);
}

std::string regex_escape(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    // Letters and digits stay bare, since a backslash could give them a meaning, as in \d. Blanks
    // and # are escaped so that the literal also holds under (?x).
    if (std::string_view("\\^$.|?*+()[]{}-#&~ \t\n\r\f\v").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace garvik::platform::text
