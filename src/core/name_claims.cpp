#include "core/name_claims.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/manifest_files.h"
#include "core/hash_slots.h"
#include "core/manifest_reader.h"
#include "core/output_folder.h"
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

std::string_view without_cr(std::string_view line) {
  return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

}  // namespace

// The two lines of a whole claim (a claim saved again with CRLF line ends
// reads the same); none for one its writer never finished or that was damaged.
// A line holding a control character or bytes that are not UTF-8 is damage: no
// panoid or name of ours holds one, and it must not reach a refusal's text.
std::optional<ClaimText> parse_claim_text(std::string_view text) {
  if (text.size() > max_claim_bytes || !platform::text::is_valid_utf8(text)) return std::nullopt;
  const std::size_t first = text.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find('\n', first + 1);
  if (second == std::string_view::npos || second + 1 != text.size()) return std::nullopt;
  const std::string_view panoid = without_cr(text.substr(0, first));
  const std::string_view name = without_cr(text.substr(first + 1, second - first - 1));
  const auto whole = [](std::string_view line) {
    return !line.empty() && std::none_of(line.begin(), line.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
  };
  if (!whole(panoid) || !whole(name)) return std::nullopt;
  return ClaimText{std::string(panoid), std::string(name)};
}

namespace {

// Whether nothing stands at `name` of the output folder, looked at through its descriptor: a folder on the way that
// is a link or no folder counts as something, so a claim is never judged void by what lies elsewhere.
bool nothing_at(const OutputFolder &folder, const std::string &name) {
  auto place = folder.place_of(name, false);
  if (!place) return place.error().is(Error::Kind::not_found);
  struct stat st {};
  return ::fstatat(place->folder.fd(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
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

// The claim slot `file` of the claims folder open at `folder`; `shown` names it
// in errors.
std::expected<SlotContent, std::string> read_slot(int folder, const std::string &file, const fs::path &shown) {
  const int fd = ::openat(folder, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return SlotContent{true, std::nullopt};
    if (error == ELOOP) return std::unexpected(not_a_claim(shown, "a symbolic link"));
    if (error == ENXIO) return std::unexpected(not_a_claim(shown, "not a regular file"));
    return std::unexpected(unreadable(shown, error));
  }
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  const int stat_errno = errno;
  if (!stated || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (!stated) return std::unexpected(unreadable(shown, stat_errno));
    return std::unexpected(not_a_claim(shown, S_ISDIR(st.st_mode) ? "a folder" : "not a regular file"));
  }
  std::string text;
  char buffer[max_claim_bytes + 1];
  while (text.size() <= max_claim_bytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int read_errno = errno;
      ::close(fd);
      return std::unexpected(unreadable(shown, read_errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return SlotContent{false, parse_claim_text(text)};
}

// Writes every byte, or says why not (a full disk, a file size limit).
std::expected<void, std::string> write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(platform::fs::os_error_text(errno));
    if (n == 0) return std::unexpected(platform::fs::os_error_text(ENOSPC));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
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

NameClaims::NameClaims(fs::path output_dir, const std::vector<std::string> &job_ids,
                       std::shared_ptr<const OutputFolder> folder)
    : output_dir_(std::move(output_dir)), door_(std::move(folder)), folder_(claims_folder(output_dir_)) {
  std::vector<std::string_view> sorted(job_ids.begin(), job_ids.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::size_t bytes = 0;
  for (std::string_view id : sorted) bytes += id.size();
  // Ids are short; a job whose ids outgrow the offsets keeps none, and refusals then only leave out whose they are.
  if (bytes > std::numeric_limits<std::uint32_t>::max()) return;
  job_id_text_.reserve(bytes);
  job_id_ends_.reserve(sorted.size());
  for (std::string_view id : sorted) {
    job_id_text_.append(id);
    job_id_ends_.push_back(static_cast<std::uint32_t>(job_id_text_.size()));
  }
}

std::string_view NameClaims::job_id_at(std::size_t i) const {
  const std::size_t begin = i == 0 ? 0 : job_id_ends_[i - 1];
  return std::string_view(job_id_text_).substr(begin, job_id_ends_[i] - begin);
}

std::optional<std::size_t> NameClaims::job_id_index(std::string_view panoid) const {
  std::size_t low = 0, high = job_id_ends_.size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (job_id_at(middle) < panoid) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low < job_id_ends_.size() && job_id_at(low) == panoid) return low;
  return std::nullopt;
}

bool NameClaims::is_job_id(std::string_view panoid) const { return job_id_index(panoid).has_value(); }

namespace {

// A second hash of a name, beside the one it is kept by: two names taken for one would have to meet in both.
std::uint64_t check_hash(std::string_view name) {
  std::uint32_t hash = 0x811c9dc5u;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 0x01000193u;
  }
  return hash;
}

}  // namespace

std::optional<std::string_view> NameClaims::job_holder(const std::string &name) const {
  if (auto other = job_holders_other_.find(name)) return other;
  const auto slot = job_holders_.find(text_hash(name));
  if (!slot || *slot == 0 || (*slot >> 32) != check_hash(name)) return std::nullopt;
  return job_id_at((*slot & 0xFFFFFFFFu) - 1);
}

void NameClaims::set_job_holder(const std::string &name, std::string_view panoid) {
  if (const auto index = job_id_index(panoid); index && *index < 0xFFFFFFFFu) {
    job_holders_.at(text_hash(name)) = check_hash(name) << 32 | (*index + 1);
    job_holders_other_.erase(name);
    return;
  }
  drop_job_holder(name);
  job_holders_other_.insert_or_assign(name, panoid);
}

void NameClaims::drop_job_holder(const std::string &name) {
  job_holders_other_.erase(name);
  const auto slot = job_holders_.find(text_hash(name));
  if (slot && (*slot >> 32) == check_hash(name)) job_holders_.at(text_hash(name)) = 0;
}

NameClaims::~NameClaims() {
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

std::string NameClaims::slot_file(const std::string &stem, int slot) {
  return slot == 0 ? stem + ".claim" : fmt::format("{}-{}.claim", stem, slot);
}

std::expected<void, Error> NameClaims::open_folder() {
  if (folder_fd_ >= 0) {
    // A claims folder removed under the job (with .garvik, say) is made anew rather than written into the void.
    struct stat st {};
    if (::fstat(folder_fd_, &st) == 0 && st.st_nlink > 0) return {};
    ::close(folder_fd_);
    folder_fd_ = -1;
  }
  // A folder written by nobody yet is made, as any writer of it would make it.
  if (!door_) {
    auto opened = OutputFolder::open(output_dir_);
    if (!opened) return std::unexpected(std::move(opened.error()));
    door_ = std::move(*opened);
  }
  auto claims = door_->folder(fs::path(".garvik") / "claims", true);
  if (!claims) return std::unexpected(std::move(claims.error()));
  folder_fd_ = claims->release();
  return {};
}

std::expected<NameClaims::Claim, Error> NameClaims::claim(std::string_view file_name, std::string_view panoid) {
  const std::string name = normalize_relative_path(file_name);
  if (name.empty()) return std::unexpected(claim_error(file_name, "the name is empty"));
  std::lock_guard lock(mutex_);
  if (auto opened = open_folder(); !opened) return std::unexpected(claim_error(name, opened.error().message()));
  auto made = claim_locked(name, panoid);
  if (made && made->kind != Claim::Kind::held) set_job_holder(name, panoid);
  return made;
}

// The newest row holding each name is found by the name's hash (keyed, so no manifest can make two names meet in it;
// should two meet by chance, the manifest is read through for the name): the place of its record, to read it alone.
// Only names whose file is there are kept, so a long history of files since removed costs nothing.
struct NameClaims::ManifestIndex {
  HashSlots rows;                   // name hash -> the packed ManifestRecordPlace of the newest row holding such a name
  std::vector<std::string> header;  // the header the records are read under
};

namespace {

// A place that no ManifestRecordPlace packs into: the name's holder is found by reading the manifest through.
constexpr std::uint64_t read_through = ~std::uint64_t{0};

std::uint64_t packed_place(const platform::csv::Row &row, std::string_view raw) {
  const auto place = ManifestRecordPlace::of(row, raw);
  return place ? place->packed() : read_through;
}

}  // namespace

std::expected<const NameClaims::ManifestIndex *, Error> NameClaims::manifest_index() {
  if (!manifest_index_) {
    if (auto opened = open_folder(); !opened) return std::unexpected(std::move(opened.error()));
    auto file = open_folder_manifest_stream(*door_);
    if (!file) return std::unexpected(std::move(file.error()));
    auto index = std::make_shared<ManifestIndex>();
    if (*file) {
      FolderManifestStream &stream = **file;
      ManifestReader reader([&](char *into, std::size_t size) { return stream.read(into, size); });
      index->header = reader.header();
      read_manifest_holder_rows(reader, [&](std::string name, std::string_view, const platform::csv::Row &row,
                                            std::string_view raw) {
        if (nothing_at(*door_, name)) return;
        index->rows.at(text_hash(name)) = packed_place(row, raw);
      });
      if (stream.error()) return std::unexpected(*stream.error());
    }
    manifest_index_ = std::move(index);
  }
  return manifest_index_.get();
}

std::expected<std::optional<std::string>, Error> NameClaims::manifest_holder(const std::string &name) {
  auto index = manifest_index();
  if (!index) return std::unexpected(std::move(index.error()));
  const auto place = (*index)->rows.find(text_hash(name));
  if (!place) return std::nullopt;
  auto file = open_folder_manifest_stream(*door_);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return std::nullopt;
  FolderManifestStream &stream = **file;
  if (*place != read_through) {
    const auto record = read_manifest_record_at(
        [&](std::uint64_t offset, std::size_t size) { return stream.read_at(offset, size); },
        ManifestRecordPlace::from_packed(*place), (*index)->header);
    const auto columns = HolderColumns::of((*index)->header);
    if (record && columns && columns->held_name(*record) == name) return std::string(record->fields[columns->panoid]);
  }
  // Another name with the same hash, a place too far into the file, or a file changed since: the manifest is read
  // through for this one.
  std::optional<std::string> holder;
  ManifestReader reader([&](char *into, std::size_t size) { return stream.read(into, size); });
  read_manifest_holder_rows(reader, [&](std::string row_name, std::string_view panoid, const platform::csv::Row &,
                                        std::string_view) {
    if (row_name == name) holder = std::string(panoid);
  });
  if (stream.error()) return std::unexpected(*stream.error());
  return holder;
}

std::expected<std::optional<std::string>, Error> NameClaims::recorded_holder(const std::string &name) {
  // This job's own claims are the newest word on a name: a claim of its own damaged or deleted under it must not
  // hand the name to the next panorama that asks.
  if (auto own = job_holder(name)) return std::string(*own);
  return manifest_holder(name);
}

std::expected<NameClaims::Claim, Error> NameClaims::claim_locked(const std::string &name, std::string_view panoid) {
  const std::string stem = claim_file_stem(name);
  const auto held_by = [&](const std::string &holder) {
    return holder == panoid ? Claim{Claim::Kind::own, "", false} : Claim{Claim::Kind::held, holder, is_job_id(holder)};
  };
  int takeovers = 0;
  for (int slot = 0; slot < max_collision_slots;) {
    const std::string slot_name = slot_file(stem, slot);
    const fs::path shown = folder_ / slot_name;
    const int fd = ::openat(folder_fd_, slot_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      // A new claim for a name this job holds, or for a file that is already
      // there: its claim was lost or damaged, or the file was there before any
      // run. This job's claims, then the manifest, say whose it is.
      Claim made{Claim::Kind::taken, "", false};
      std::string holder(panoid);
      std::optional<std::string> recorded;
      if (job_holder(name) || !nothing_at(*door_, name)) {
        auto found = recorded_holder(name);
        if (!found) {
          ::close(fd);
          ::unlinkat(folder_fd_, slot_name.c_str(), 0);
          return std::unexpected(claim_error(name, found.error().message()));
        }
        recorded = std::move(*found);
      }
      if (recorded) {
        holder = *recorded;
        made = held_by(holder);
      }
      const std::string content = fmt::format("{}\n{}\n", holder, name);
      auto written = write_whole(fd, content);
      ::close(fd);
      if (!written) {
        ::unlinkat(folder_fd_, slot_name.c_str(), 0);
        return std::unexpected(claim_error(name, written.error()));
      }
      return made;
    }
    if (errno != EEXIST) return std::unexpected(claim_error(name, platform::fs::os_error_text(errno)));

    auto content = read_slot(folder_fd_, slot_name, shown);
    if (!content) return std::unexpected(claim_error(name, content.error()));
    const std::optional<ClaimText> &found = content->claim;
    if (found && found->name != name) {
      ++slot;  // another name with the same hash
      continue;
    }
    if (found && found->panoid == panoid) return Claim{Claim::Kind::own, "", false};
    if (found && !nothing_at(*door_, name)) return held_by(found->panoid);
    if (found) {
      // Its file is not there (yet): a panorama of this job that holds the name keeps it.
      if (auto own = job_holder(name); own && *own == found->panoid) {
        return held_by(found->panoid);
      }
    }
    // Void: cut short by a writer that died before placing anything, damaged,
    // or naming a file that is not there. It is made anew above, where this
    // job's claims and, for a file that is there, the manifest keep their
    // holder. The folder lock keeps every other job out, so this races nobody.
    if (++takeovers > max_takeovers) return std::unexpected(claim_error(name, "its claim keeps changing"));
    if (!content->absent && ::unlinkat(folder_fd_, slot_name.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(claim_error(name, platform::fs::os_error_text(errno)));
    }
  }
  return std::unexpected(claim_error(name, "too many names share its hash"));
}

void NameClaims::release(std::string_view file_name, std::string_view panoid) {
  const std::string name = normalize_relative_path(file_name);
  const std::string stem = claim_file_stem(name);
  std::lock_guard lock(mutex_);
  if (auto own = job_holder(name); own && *own == panoid) drop_job_holder(name);
  if (folder_fd_ < 0) return;
  for (int slot = 0; slot < max_collision_slots; ++slot) {
    const std::string slot_name = slot_file(stem, slot);
    auto content = read_slot(folder_fd_, slot_name, folder_ / slot_name);
    if (!content || content->absent) return;
    const std::optional<ClaimText> &found = content->claim;
    if (found && found->name != name) continue;
    if (found && found->panoid == panoid) ::unlinkat(folder_fd_, slot_name.c_str(), 0);
    return;
  }
}

void NameClaims::seed_from_manifest() {
  std::lock_guard lock(mutex_);
  if (!open_folder()) return;
  struct stat st {};
  // Whatever stands at the marker counts: it is looked at, never opened.
  if (::fstatat(folder_fd_, seeded_marker.data(), &st, AT_SYMLINK_NOFOLLOW) == 0) return;
  auto index = manifest_index();
  if (!index) return;  // each claim that needs the manifest fails saying why
  // The newest row of each name, as the index found it: the manifest is read once more, in file order.
  auto file = open_folder_manifest_stream(*door_);
  if (!file) return;
  if (*file) {
    FolderManifestStream &stream = **file;
    ManifestReader reader([&](char *into, std::size_t size) { return stream.read(into, size); });
    read_manifest_holder_rows(reader, [&](std::string name, std::string_view holder, const platform::csv::Row &row,
                                          std::string_view raw) {
      const auto place = (*index)->rows.find(text_hash(name));
      if (!place || *place != packed_place(row, raw)) return;
      if (!nothing_at(*door_, name)) (void)claim_locked(name, holder);
    });
    if (stream.error()) return;
  }
  const int fd = ::openat(folder_fd_, seeded_marker.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

std::string shared_file_refusal(std::string_view file_name, const NameClaims::Claim &claim) {
  return fmt::format(
      "{} already holds panorama {} {}; it was not replaced "
      "(put {{panoid}} in the naming template so that each "
      "panorama gets its own file)",
      file_name, claim.holder, claim.holder_in_job ? "of this job" : "of an earlier run into this folder");
}

}  // namespace garvik::core
