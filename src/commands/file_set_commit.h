#pragma once
// Writes a set of export files all or none, never replacing a file that is already there. Every content goes to a
// hidden temporary file beside its destination (created exclusively, written whole and synced) before the first
// one is moved into place; the moves never replace an existing file, so a name taken by someone else after the
// caller chose it ends the commit instead of being overwritten. A failure removes every temporary file and every
// destination this call moved into place, and nothing else.

#include <filesystem>
#include <string>
#include <vector>

#include <expected>

namespace garvik::commands {

struct PendingFile {
  std::filesystem::path destination;
  std::string content;
};

struct CommitFailure {
  enum class Kind {
    exists,     // a destination exists (before or while moving into place); `path` names it
    no_parent,  // a destination without a parent folder
    bad_name,   // a destination whose file name is missing or not UTF-8
    system,     // create, write, sync or move failed; `text` is the system's error text
  };
  Kind kind;
  std::filesystem::path path;
  std::string text;
};

// "destination already exists: {path}", "destination has no parent directory", "invalid destination filename" or
// the system's text.
std::string commit_failure_text(const CommitFailure& failure);

// The temporary name of a destination: "." + its file name + ".tmp-" + a random version-4 UUID.
std::filesystem::path temporary_path_for(const std::filesystem::path& destination);

std::expected<void, CommitFailure> commit_file_set(const std::vector<PendingFile>& files);

// Whether any of the paths exists; symbolic links are followed, so a dangling one counts as free.
bool any_path_exists(const std::vector<std::filesystem::path>& paths);

}  // namespace garvik::commands
