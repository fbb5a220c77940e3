#include "diagnostics/redaction.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "platform/text/regex.h"
#include "platform/text/utf8.h"

namespace garvik::diagnostics {

namespace {

using platform::text::Regex;
using platform::text::RegexMatch;

constexpr std::string_view redacted = "[REDACTED]";

// Quotes may come escaped (\"token\":\"abc\"): a JSON text quoted inside an error message is still searched. The
// value takes an escape sequence whole, so a match never ends between a backslash and the character it escapes.
constexpr std::string_view secret_field_pattern = R"((?ix)
        (?P<prefix>(?:\\?["'])?)
        (?P<key>
            license[_-]?key
          | signing[_-]?secret
          | server[_-]?secret
          | google[_-]?(?:maps[_-]?)?(?:api[_-]?)?key
          | api[_-]?key
          | token
        )
        (?P<suffix>(?:\\?["'])?)
        (?P<sep>\s*[:=]\s*)
        (?P<quote>(?:\\?["'])?)
        (?P<value>(?:[^"',\s}\\]|\\[^"'])+)
        (?P<close>(?:\\?["'])?)
        )";

// The patterns are constants; one that does not compile is a programming error.
Regex compile(std::string_view pattern, const char* what) {
  auto regex = Regex::compile(pattern);
  if (!regex) {
    std::fprintf(stderr, "%s: %s\n", what, regex.error().message().c_str());
    std::abort();
  }
  return std::move(*regex);
}

void add_rule_once(std::vector<std::string>& rules, std::string_view name) {
  for (const auto& rule : rules) {
    if (rule == name) return;
  }
  rules.emplace_back(name);
}

// Every match replaced by the literal text; the rule is recorded when anything matched.
void redact_pattern(std::string& text, std::vector<std::string>& rules, std::string_view name, const Regex& regex,
                    std::string_view replacement) {
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  while (auto match = regex.find(text, copied)) {
    out.append(text, copied, match->begin() - copied);
    out += replacement;
    copied = match->end();
    changed = true;
  }
  if (!changed) return;
  out.append(text, copied);
  text = std::move(out);
  add_rule_once(rules, name);
}

// Whether a position of a JSON text lies inside a string literal, asked for positions in ascending order.
class StringTracker {
 public:
  explicit StringTracker(std::string_view text) : text_(text) {}

  bool inside_at(std::size_t position) {
    for (; at_ < position && at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (escaped_) {
        escaped_ = false;
      } else if (inside_ && c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inside_ = !inside_;
      }
    }
    return inside_;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  bool inside_ = false;
  bool escaped_ = false;
};

std::size_t string_end(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the JSON value that starts at `start` (outside any string), or npos when the text ends first.
std::size_t json_value_end(std::string_view text, std::size_t start) {
  if (start >= text.size()) return std::string_view::npos;
  const char first = text[start];
  if (first == '"') return string_end(text, start);
  if (first != '{' && first != '[') {
    const std::size_t end = text.find_first_of(",}] \t\r\n", start);
    return end == std::string_view::npos ? text.size() : end;
  }
  int depth = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      if (i == std::string_view::npos) return i;
      --i;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::string_view group(const RegexMatch& match, std::string_view name) { return match.group(name).value_or(""); }

// A secret in a JSON member loses its whole value, whatever its kind, and becomes the string "[REDACTED]": a
// number, literal or text with blanks stays valid JSON that way. Elsewhere (inside a string: a query string, an
// error text) only the value's run of characters goes; a trailing quote that closes something other than the
// value's own opening quote is kept, since it may be the quote that ends the enclosing JSON string.
void redact_secret_fields(std::string& text, std::vector<std::string>& rules) {
  static const Regex regex = compile(secret_field_pattern, "valid diagnostics secret field regex");
  StringTracker strings(text);
  std::string out;
  std::size_t copied = 0;
  std::size_t from = 0;
  bool changed = false;
  while (auto match = regex.find(text, from)) {
    const std::string_view quote = group(*match, "quote");
    const std::string_view suffix = group(*match, "suffix");
    const std::string_view sep = group(*match, "sep");
    std::string kept;
    kept += group(*match, "prefix");
    kept += group(*match, "key");
    kept += suffix;
    kept += sep;

    // A member value: the key's string has just closed and the value starts outside any string.
    const auto value_start = static_cast<std::size_t>(quote.data() - text.data());
    const bool member = suffix == "\"" && sep.find(':') != std::string_view::npos && !strings.inside_at(value_start);
    const std::size_t member_end = member ? json_value_end(text, value_start) : std::string_view::npos;
    std::size_t end = match->end();
    if (member_end != std::string_view::npos) {
      kept += '"';
      kept += redacted;
      kept += '"';
      end = member_end;
    } else {
      kept += quote;
      kept += redacted;
      kept += quote;
      const std::string_view close = group(*match, "close");
      if (close != quote) kept += close;
    }
    out.append(text, copied, match->begin() - copied);
    out += kept;
    copied = end;
    from = end;
    changed = true;
  }
  if (!changed) return;
  out.append(text, copied);
  text = std::move(out);
  add_rule_once(rules, "secretField");
}

// Left to right, without overlap; what was put in is not searched again.
bool replace_all(std::string& text, std::string_view needle, std::string_view replacement) {
  std::size_t at = text.find(needle);
  if (at == std::string::npos) return false;
  std::string out;
  std::size_t copied = 0;
  for (; at != std::string::npos; at = text.find(needle, copied)) {
    out.append(text, copied, at - copied);
    out += replacement;
    copied = at + needle.size();
  }
  out.append(text, copied);
  text = std::move(out);
  return true;
}

}  // namespace

RedactionResult redact_diagnostics_text(std::string_view input, const RedactionContext& context) {
  static const Regex bearer = compile(R"((?i)\bbearer\s+[A-Za-z0-9._~+/=-]{8,})", "valid diagnostics redaction regex");
  static const Regex google_key = compile(R"(\bAIza[0-9A-Za-z_-]{20,}\b)", "valid diagnostics redaction regex");

  RedactionResult result{std::string(input), {}};
  std::string& text = result.text;
  redact_pattern(text, result.rules, "bearerToken", bearer, "Bearer [REDACTED]");
  redact_secret_fields(text, result.rules);
  redact_pattern(text, result.rules, "googleApiKey", google_key, redacted);

  for (const auto& url : context.hidden_server_urls) {
    const std::string_view trimmed = platform::text::trim(url);
    if (!trimmed.empty() && replace_all(text, trimmed, redacted)) add_rule_once(result.rules, "hiddenServerUrl");
  }

  if (context.user_home) {
    const std::string_view home = platform::text::trim(*context.user_home);
    // A home of "/" would turn every slash of every path into the placeholder and hide nothing worth hiding.
    const bool root = home.find_first_not_of('/') == std::string_view::npos;
    if (!root && replace_all(text, home, user_home_placeholder)) add_rule_once(result.rules, "userHome");
  }
  return result;
}

std::optional<std::string> user_home_dir(const platform::process::Environment& environment) {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    auto value = environment.get(name);
    if (value && platform::text::is_valid_utf8(*value) && !platform::text::is_blank(*value)) return value;
  }
  return std::nullopt;
}

}  // namespace garvik::diagnostics
