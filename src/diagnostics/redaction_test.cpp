/*
 * Runs the redaction over small JSON texts and compares both the resulting text and the list of
 * rules that fired. The tables take the rules in turn: the pattern rules, secret fields, then
 * hidden addresses and the home folder, with a further test that parses the redacted text again.
 * The last test covers how the home folder is picked from the environment, which a caller does
 * before it fills the context.
 */
#include "diagnostics/redaction.h"

#include <gtest/gtest.h>

#include "platform/json/reader.h"

namespace garvik::diagnostics {
namespace {

using Rules = std::vector<std::string>;

// The views point at string literals, which outlive the table.
struct Case {
  std::string_view name;
  std::string_view input;
  std::string_view output;
  // Compared as a whole list, so order and repeats matter; an empty list means that no rule
  // changed the text.
  Rules rules;
};

// With the default context there are no hidden addresses and no home folder, so only the three
// pattern-based rules can fire.
void expect_cases(const std::vector<Case>& cases, const RedactionContext& context = {}) {
  for (const auto& c : cases) {
    RedactionResult r = redact_diagnostics_text(c.input, context);
    EXPECT_EQ(r.text, c.output) << c.name;
    EXPECT_EQ(r.rules, c.rules) << c.name;
  }
}

// Boundaries are tested from just outside: a bearer value needs 8 characters and gets 7, and a key
// needs 20 after its prefix and gets 19. All rows share the home /home/u, though only the last
// text contains it. That row fires three rules, and they are listed in the order in which they
// run, whatever the order in the text.
TEST(Redaction, PatternRules) {
  expect_cases({
      {"bearer in any case, blanks become one space", R"({"h": "BEARER   abcDEF12.~+/=-"})",
       R"({"h": "Bearer [REDACTED]"})", {"bearerToken"}},
      {"seven characters are no credential", R"({"h": "bearer abcdefg"})", R"({"h": "bearer abcdefg"})", {}},
      {"bearer must start a word", R"({"h": "xbearer abcdefghij"})", R"({"h": "xbearer abcdefghij"})", {}},
      {"google key", R"({"m": "key AIzaSyA-1234567890_abcdefgh!"})", R"({"m": "key [REDACTED]!"})",
       {"googleApiKey"}},
      {"google key prefix is case-sensitive", R"({"m": "aiza1234567890123456789012"})",
       R"({"m": "aiza1234567890123456789012"})", {}},
      {"google key needs twenty characters", R"({"m": "AIza1234567890123456789"})",
       R"({"m": "AIza1234567890123456789"})", {}},
      {"nothing to hide comes back unchanged", "{\n  \"tokens\": 3,\n  \"path\": \"/srv/out\"\n}",
       "{\n  \"tokens\": 3,\n  \"path\": \"/srv/out\"\n}", {}},
      {"rules in table order", R"({"a": "Bearer abcdefgh12", "apiKey": "k", "p": "/home/u/x"})",
       R"({"a": "Bearer [REDACTED]", "apiKey": "[REDACTED]", "p": "%USERPROFILE%/x"})",
       {"bearerToken", "secretField", "userHome"}},
  }, {{}, "/home/u"});
}

// The key may have other letters before it but not after, so accessToken matches and tokens does
// not. As a JSON member the whole value goes: the list [2, 3] is followed to its closing bracket,
// and the "}" inside a nested string does not end the object early. Inside a text only the run of
// characters goes: "abc&y=1" is replaced up to the comma.
TEST(Redaction, SecretFields) {
  expect_cases({
      {"quoted member value", R"({"apiKey": "abc123"})", R"({"apiKey": "[REDACTED]"})", {"secretField"}},
      {"key forms in any case", R"({"accessToken":"a","server_secret":"b","Google-Maps-Api-Key":"c","LICENSEKEY":"d",)"
                                R"("signing-secret":"e","googleKey":"f"})",
       R"({"accessToken":"[REDACTED]","server_secret":"[REDACTED]","Google-Maps-Api-Key":"[REDACTED]",)"
       R"("LICENSEKEY":"[REDACTED]","signing-secret":"[REDACTED]","googleKey":"[REDACTED]"})",
       {"secretField"}},
      {"query string inside a text", R"({"url": "http://h/x?token=abc&y=1, next"})",
       R"({"url": "http://h/x?token=[REDACTED], next"})", {"secretField"}},
      {"query string at the end of a text keeps the closing quote", R"({"url": "http://h/x?api_key=abc"})",
       R"({"url": "http://h/x?api_key=[REDACTED]"})", {"secretField"}},
      {"separator spacing and single quotes", R"({"m": "token = 'abc'; TOKEN:xyz"})",
       R"({"m": "token = '[REDACTED]'; TOKEN:[REDACTED]"})", {"secretField"}},
      {"a number, literal or null becomes a quoted value",
       "{\n  \"token\": 12,\n  \"apiKey\": true,\n  \"nodeToken\": null,\n  \"x\": -1.5e3\n}",
       "{\n  \"token\": \"[REDACTED]\",\n  \"apiKey\": \"[REDACTED]\",\n  \"nodeToken\": \"[REDACTED]\",\n"
       "  \"x\": -1.5e3\n}",
       {"secretField"}},
      {"a text with blanks goes whole", R"({"token": "abc def, g}"})", R"({"token": "[REDACTED]"})",
       {"secretField"}},
      {"an object or a list goes whole", R"({"token": {"a": "}", "b": [1]}, "apiKey": [2, 3], "n": 1})",
       R"({"token": "[REDACTED]", "apiKey": "[REDACTED]", "n": 1})", {"secretField"}},
      {"escaped quotes inside a text", R"({"message": "reply {\"token\":\"abc\",\"x\":1}"})",
       R"({"message": "reply {\"token\":\"[REDACTED]\",\"x\":1}"})", {"secretField"}},
      {"an escape at the end of a value is not split", R"({"message": "token=C:\\"})",
       R"({"message": "token=[REDACTED]"})", {"secretField"}},
      {"tokens is another name", R"({"tokens": "abc", "my_tokens=1": 2})", R"({"tokens": "abc", "my_tokens=1": 2})",
       {}},
  });
}

TEST(Redaction, RedactedJsonStillParses) {
  // Combines a number, a list spread over lines, a query string and JSON quoted inside a string.
  // Each of them could leave broken syntax behind if the replacement ended at the wrong character.
  constexpr std::string_view text =
      "{\n  \"uiContext\": {\n    \"token\": 7,\n    \"nested\": {\n      \"apiKey\": [\n        1\n      ]\n    },\n"
      "    \"url\": \"http://h?token=abc\",\n    \"err\": \"{\\\"signingSecret\\\": \\\"s p\\\"}\"\n  }\n}";
  RedactionResult r = redact_diagnostics_text(text, {});
  // Replacing the bare 7 or the list without adding quotes would make this parse fail.
  EXPECT_TRUE(platform::json::parse_value(r.text)) << r.text;
  EXPECT_EQ(r.text.find("abc"), std::string::npos) << r.text;
  // The digit occurs once in the input, as the token's value, so finding it would mean that the
  // number was kept.
  EXPECT_EQ(r.text.find("7"), std::string::npos) << r.text;
}

TEST(Redaction, HiddenUrlsAndHome) {
  // The blank entries have to be skipped, since an empty search text is found at every position.
  // The last address occurs in neither text and must not add a rule.
  const RedactionContext context{{"  http://10.0.0.5:8787 ", "", "   ", "http://10.0.0.9:8787", "http://absent"},
                                 " /home/user "};
  // Two different addresses are replaced in the first text, yet the rule is listed once. The
  // search for the home folder is case-sensitive, so /HOME/USER stays.
  expect_cases({
      {"urls trimmed, blanks skipped, one rule", R"({"a": "http://10.0.0.5:8787/x", "b": "http://10.0.0.9:8787"})",
       R"({"a": "[REDACTED]/x", "b": "[REDACTED]"})", {"hiddenServerUrl"}},
      {"home trimmed, exact case", R"({"o": "/home/user/out", "p": "/HOME/USER/out"})",
       R"({"o": "%USERPROFILE%/out", "p": "/HOME/USER/out"})", {"userHome"}},
  }, context);

  // A home made up of slashes alone is ignored; otherwise "/srv/out" would have both its slashes
  // replaced.
  expect_cases({{"a home of slash is not hidden", R"({"o": "/srv/out"})", R"({"o": "/srv/out"})", {}}},
               {{}, "/"});
  expect_cases({{"no home", R"({"o": "/home/user"})", R"({"o": "/home/user"})", {}}});
}

// USERPROFILE wins over HOME when both are usable, and comes back with its blanks, since trimming
// is left to the redaction. A blank USERPROFILE falls through to HOME. The byte \xff is never
// valid in UTF-8, so that HOME is passed over and nothing is left to return.
TEST(Redaction, UserHomeDir) {
  using platform::process::FixedEnvironment;
  struct HomeCase {
    FixedEnvironment environment;
    std::optional<std::string> home;
  } cases[] = {
      {{{"HOME", "/home/user"}}, "/home/user"},
      {{{"HOME", "/home/user"}, {"USERPROFILE", " /p "}}, " /p "},
      {{{"HOME", "/home/user"}, {"USERPROFILE", "  "}}, "/home/user"},
      {{{"HOME", "/home/\xff"}}, std::nullopt},
      {{{"HOME", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  // An unset home prints as "none" in a failure message, because an empty optional has no text to
  // show.
  for (const auto& c : cases) EXPECT_EQ(user_home_dir(c.environment), c.home) << c.home.value_or("none");
}

}  // namespace
}  // namespace garvik::diagnostics
