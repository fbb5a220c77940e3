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

namespace garvik::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view seeded_marker = ".seeded";
// Far more than hash collisions of real names ever need; past it the name
// cannot be claimed.
constexpr int max_collision_slots = 64;

struct ClaimText {
  std::string panoid;
  std::string name;
};

// The two lines of a whole claim; none for one its writer never finished.
std::optional<ClaimText> parse_claim(std::string_view text) {
  const std::size_t first = text.find('\n');
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  const std::size_t second = text.find('\n', first + 1);
  if (second == std::string_view::npos || second + 1 != text.size()) return std::nullopt;
  return ClaimText{std::string(text.substr(0, first)), std::string(text.substr(first + 1, second - first - 1))};
}

bool nothing_at(const fs::path &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Error claim_error(std::string_view name, std::string_view why) {
  return Error(fmt::format("could not claim {}: {}", name, why));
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

std::expected<NameClaims::Claim, Error> NameClaims::claim_locked(const std::string &name, std::string_view panoid) {
  const std::string stem = claim_file_stem(name);
  const std::string content = fmt::format("{}\n{}\n", panoid, name);
  for (int slot = 0; slot < max_collision_slots;) {
    const fs::path path = folder_ / (slot == 0 ? stem + ".claim" : fmt::format("{}-{}.claim", stem, slot));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      const ssize_t written = ::write(fd, content.data(), content.size());
      const int write_errno = errno;
      ::close(fd);
      if (written != static_cast<ssize_t>(content.size())) {
        ::unlink(path.c_str());
        return std::unexpected(
            claim_error(name, written < 0 ? platform::fs::os_error_text(write_errno) : "the claim was cut short"));
      }
      return Claim{Claim::Kind::taken, "", false};
    }
    if (errno != EEXIST) return std::unexpected(claim_error(name, platform::fs::os_error_text(errno)));

    auto text = platform::fs::read_file(path);
    if (!text) return std::unexpected(claim_error(name, text.error().message()));
    std::optional<ClaimText> found = parse_claim(*text);
    if (found && found->name != name) {
      ++slot;  // another name with the same hash
      continue;
    }
    if (found && found->panoid == panoid) return Claim{Claim::Kind::own, "", false};
    if (found && !nothing_at(output_dir_ / name)) {
      return Claim{Claim::Kind::held, found->panoid, job_ids_.contains(found->panoid)};
    }
    // Void: cut short by a writer that died before placing anything, or naming
    // a file that is not there. The folder lock keeps every other job out, so
    // taking it over races nobody.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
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
    const fs::path path = folder_ / (slot == 0 ? stem + ".claim" : fmt::format("{}-{}.claim", stem, slot));
    auto text = platform::fs::read_file(path);
    if (!text) return;
    std::optional<ClaimText> found = parse_claim(*text);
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
    for (const ManifestRow &row : merge_previous_manifest(output_dir_ / manifest_file_name, {})) {
      if ((row.status != "success" && row.status != "exists") || row.panoid.empty()) continue;
      const std::string name = normalize_relative_path(row.filename);
      if (name.empty() || nothing_at(output_dir_ / name)) continue;
      (void)claim_locked(name, row.panoid);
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
