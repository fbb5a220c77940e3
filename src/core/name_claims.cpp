#include "core/name_claims.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "core/manifest_files.h"
#include "core/naming.h"
#include "platform/fs/file.h"
#include "platform/text/utf8.h"

namespace garvik::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view seeded_marker = ".seeded";
// Far more than hash collisions of real names ever need; past it the name
// cannot be claimed.
constexpr int max_collision_slots = 64;
// How often one slot may be found void and taken over before the claim gives
// up: under the folder lock nobody else changes it, so more means it is being
// changed behind our back.
constexpr int max_takeovers = 4;
// A whole claim is two short lines; anything longer is damaged.
constexpr std::size_t max_claim_bytes = 4096;

struct ClaimText {
  std::string panoid;
  std::string name;
};

std::string_view without_cr(std::string_view line) {
  return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

// The two lines of a whole claim (a claim saved again with CRLF line ends
// reads the same); none for one its writer never finished or that was damaged.
std::optional<ClaimText> parse_claim(std::string_view text) {
  const std::size_t first = text.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find('\n', first + 1);
  if (second == std::string_view::npos || second + 1 != text.size()) return std::nullopt;
  const std::string_view panoid = without_cr(text.substr(0, first));
  const std::string_view name = without_cr(text.substr(first + 1, second - first - 1));
  if (panoid.empty() || name.empty()) return std::nullopt;
  return ClaimText{std::string(panoid), std::string(name)};
}

bool nothing_at(const fs::path &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Error claim_error(std::string_view name, std::string_view why) {
  return Error(fmt::format("could not claim {}: {}", name, why));
}

std::string not_a_claim(const fs::path &path, std::string_view what) {
  return fmt::format("{} is {}, not a claim file; remove it and start the job again",
                     platform::text::to_valid_utf8(path.native()), what);
}

std::string unreadable(const fs::path &path, int code) {
  return fmt::format("{} cannot be read ({})", platform::text::to_valid_utf8(path.native()),
                     platform::fs::os_error_text(code));
}

// What is at a claim slot. The claims lie in the user's folder, so the slot is
// read as input: never through a link, never waiting on a FIFO, never more than
// a claim can hold.
struct SlotContent {
  bool absent = false;
  std::optional<ClaimText> claim;  // none when absent or damaged
};

std::expected<SlotContent, std::string> read_slot(const fs::path &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return SlotContent{true, std::nullopt};
    if (error == ELOOP) return std::unexpected(not_a_claim(path, "a symbolic link"));
    if (error == ENXIO) return std::unexpected(not_a_claim(path, "not a regular file"));
    return std::unexpected(unreadable(path, error));
  }
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  const int stat_errno = errno;
  if (!stated || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (!stated) return std::unexpected(unreadable(path, stat_errno));
    return std::unexpected(not_a_claim(path, S_ISDIR(st.st_mode) ? "a folder" : "not a regular file"));
  }
  std::string text;
  char buffer[max_claim_bytes + 1];
  while (text.size() <= max_claim_bytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int read_errno = errno;
      ::close(fd);
      return std::unexpected(unreadable(path, read_errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (text.size() > max_claim_bytes) return SlotContent{};
  return SlotContent{false, parse_claim(text)};
}

}  // namespace

fs::path claims_folder(const fs::path &output_dir) { return output_dir / ".garvik" / "claims"; }

std::string claim_file_stem(std::string_view normalised_name) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : normalised_name) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return fmt::format("{:016x}", hash);
}

NameClaims::NameClaims(fs::path output_dir, std::unordered_set<std::string> job_ids)
    : output_dir_(std::move(output_dir)), folder_(claims_folder(output_dir_)), job_ids_(std::move(job_ids)) {}

fs::path NameClaims::slot_path(const std::string &stem, int slot) const {
  return folder_ / (slot == 0 ? stem + ".claim" : fmt::format("{}-{}.claim", stem, slot));
}

std::expected<NameClaims::Claim, Error> NameClaims::claim(std::string_view file_name, std::string_view panoid) {
  const std::string name = normalize_relative_path(file_name);
  if (name.empty()) return std::unexpected(claim_error(file_name, "the name is empty"));
  std::lock_guard lock(mutex_);
  if (!folder_made_) {
    if (auto made = platform::fs::create_directories(folder_); !made) {
      return std::unexpected(claim_error(name, made.error().message()));
    }
    folder_made_ = true;
  }
  return claim_locked(name, panoid);
}

const std::unordered_map<std::string, std::string> &NameClaims::manifest_holders() {
  if (!manifest_holders_) {
    manifest_holders_.emplace();
    for (ManifestRow &row : merge_previous_manifest(output_dir_ / manifest_file_name, {})) {
      if ((row.status != "success" && row.status != "exists") || row.panoid.empty()) continue;
      std::string normalised = normalize_relative_path(row.filename);
      if (!normalised.empty()) manifest_holders_->try_emplace(std::move(normalised), std::move(row.panoid));
    }
  }
  return *manifest_holders_;
}

std::expected<NameClaims::Claim, Error> NameClaims::claim_locked(const std::string &name, std::string_view panoid) {
  const std::string stem = claim_file_stem(name);
  const fs::path file = output_dir_ / name;
  int takeovers = 0;
  for (int slot = 0; slot < max_collision_slots;) {
    const fs::path path = slot_path(stem, slot);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      // A new claim for a file that is already there: its claim was lost or
      // damaged, or it was there before any run. The manifest still says whose
      // a recorded file is.
      Claim made{Claim::Kind::taken, "", false};
      std::string holder(panoid);
      if (!nothing_at(file)) {
        const auto &recorded = manifest_holders();
        if (auto found = recorded.find(name); found != recorded.end()) {
          holder = found->second;
          made = holder == panoid ? Claim{Claim::Kind::own, "", false}
                                  : Claim{Claim::Kind::held, holder, job_ids_.contains(holder)};
        }
      }
      const std::string content = fmt::format("{}\n{}\n", holder, name);
      const ssize_t written = ::write(fd, content.data(), content.size());
      const int write_errno = errno;
      ::close(fd);
      if (written != static_cast<ssize_t>(content.size())) {
        ::unlink(path.c_str());
        return std::unexpected(
            claim_error(name, written < 0 ? platform::fs::os_error_text(write_errno) : "the claim was cut short"));
      }
      return made;
    }
    if (errno != EEXIST) return std::unexpected(claim_error(name, platform::fs::os_error_text(errno)));

    auto content = read_slot(path);
    if (!content) return std::unexpected(claim_error(name, content.error()));
    const std::optional<ClaimText> &found = content->claim;
    if (found && found->name != name) {
      ++slot;  // another name with the same hash
      continue;
    }
    if (found && found->panoid == panoid) return Claim{Claim::Kind::own, "", false};
    if (found && !nothing_at(file)) return Claim{Claim::Kind::held, found->panoid, job_ids_.contains(found->panoid)};
    // Void: cut short by a writer that died before placing anything, damaged,
    // or naming a file that is not there. It is made anew above, where a file
    // that is there keeps the holder its manifest records. The folder lock
    // keeps every other job out, so this races nobody.
    if (++takeovers > max_takeovers) return std::unexpected(claim_error(name, "its claim keeps changing"));
    if (!content->absent && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(claim_error(name, platform::fs::os_error_text(errno)));
    }
  }
  return std::unexpected(claim_error(name, "too many names share its hash"));
}

void NameClaims::release(std::string_view file_name, std::string_view panoid) {
  const std::string name = normalize_relative_path(file_name);
  const std::string stem = claim_file_stem(name);
  std::lock_guard lock(mutex_);
  for (int slot = 0; slot < max_collision_slots; ++slot) {
    const fs::path path = slot_path(stem, slot);
    auto content = read_slot(path);
    if (!content || content->absent) return;
    const std::optional<ClaimText> &found = content->claim;
    if (found && found->name != name) continue;
    if (found && found->panoid == panoid) ::unlink(path.c_str());
    return;
  }
}

void NameClaims::seed_from_manifest() {
  const fs::path marker = folder_ / seeded_marker;
  struct stat st {};
  if (::lstat(marker.c_str(), &st) == 0) return;
  {
    std::lock_guard lock(mutex_);
    if (!platform::fs::create_directories(folder_)) return;
    folder_made_ = true;
    for (const auto &[name, holder] : manifest_holders()) {
      if (!nothing_at(output_dir_ / name)) (void)claim_locked(name, holder);
    }
  }
  (void)platform::fs::write_file(marker, "");
}

std::string shared_file_refusal(std::string_view file_name, const NameClaims::Claim &claim) {
  return fmt::format(
      "{} already holds panorama {} {}; it was not replaced "
      "(put {{panoid}} in the naming template so that each "
      "panorama gets its own file)",
      file_name, claim.holder, claim.holder_in_job ? "of this job" : "of an earlier run into this folder");
}

}  // namespace garvik::core
