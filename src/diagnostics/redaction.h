#pragma once
// Redaction of a diagnostics bundle's finished JSON text: credentials, the controller addresses the user asked to
// hide, and the user's home folder. It works on the text rather than the records, so everything in the file is
// covered, the front end's free uiContext included. Five rules run in a fixed order, each on the output of the one
// before; the result names each rule that changed something, once, in that order. Pure: it reads no environment
// and keeps no state, so any thread may call it.
//
// The text is expected to be JSON as our writer prints it ("/" and non-ASCII unescaped), and a secret that sits in
// a JSON member is replaced as a whole value, so redaction keeps that text valid JSON. The caller still reads the
// result back before trusting it: a hidden address or home folder given as arbitrary text can cut through syntax.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/environment.h"

namespace garvik::diagnostics {

struct RedactionContext {
  std::vector<std::string> hidden_server_urls;  // as the front end sent them: blanks and repeats allowed
  std::optional<std::string> user_home;
};

struct RedactionResult {
  std::string text;
  std::vector<std::string> rules;  // rule names in the order they first changed the text
};

RedactionResult redact_diagnostics_text(std::string_view text, const RedactionContext& context);

// The home folder to hide: USERPROFILE, else HOME, each only when it is valid UTF-8 and not blank. Untrimmed.
std::optional<std::string> user_home_dir(const platform::process::Environment& environment);

// What the home folder becomes in the text.
inline constexpr std::string_view user_home_placeholder = "%USERPROFILE%";

}  // namespace garvik::diagnostics
