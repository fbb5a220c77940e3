#pragma once
// NameClaims: who holds each image file name of an output folder, kept on disk
// so that it outlives the process that made it and is read alike by every
// writer of the folder (local jobs, garvik-tui, Mapillary jobs and the
// controller's upload-back, which follows the same format in
// service-runtime/lib/name-claims.js).
//
// A claim is a small file under <output>/.garvik/claims/, named by the FNV-1a
// 64 hash of the normalised relative name ("<16 hex>.claim", then
// "<hex>-1.claim", ... when another name has the same hash) and holding
// "<panoid>\n<normalised name>\n". It is created with O_EXCL before the
// panorama's file is placed and before an "exists" row is recorded for it, so
// two writers can never both take a name, and kill -9 cannot forget whose the
// file is. A claim is void, and taken over, when its content is cut short (its
// writer died before placing anything) or damaged, or when nothing is at its
// name (the holder never placed its file, or the file was removed); taking over
// is sound only while the folder lock keeps other jobs out, which every writer
// of ours holds. A claim made anew for a file that is there (its claim was lost
// or damaged) goes to the holder this job claimed it for, else to the one the
// folder's manifest records (its newest success or exists row), if any.
//
// The claims lie in the user's folder and are read as input: a claim file that
// is a link, a FIFO, a folder or unreadable is an error naming it, never
// followed or waited on, and every walk over a name's slots is bounded.
//
// Thread safety: one instance per job, shared by its item threads and its
// writer; every call is serialised.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/hash_slots.h"
#include "core/text_map.h"
#include "platform/error/error.h"

namespace garvik::core {

class OutputFolder;

// The folder under an output folder that holds the claims.
std::filesystem::path claims_folder(const std::filesystem::path &output_dir);

// What a claim file says: the holder's panoid and the normalised name.
struct ClaimText {
  std::string panoid;
  std::string name;
};
// The claim a claim file's bytes make, or none when it is damaged (not two whole
// lines, a control character or bytes that are not UTF-8 in one, over 4 KiB).
std::optional<ClaimText> parse_claim_text(std::string_view text);

// The FNV-1a 64 hash of a normalised name as 16 lower-case hex digits: the stem
// of its claim file.
std::string claim_file_stem(std::string_view normalised_name);

class NameClaims {
 public:
  // `job_ids`: the panoramas of the job, so that a refusal can say whether the
  // holder is one of them. They are kept in one sorted block of text, a few
  // bytes beyond each id. `folder`: the job's open output folder, through
  // which the claims folder and the manifest are reached (opened here when
  // none is given).
  NameClaims(std::filesystem::path output_dir, const std::vector<std::string> &job_ids,
             std::shared_ptr<const OutputFolder> folder = {});
  NameClaims(const NameClaims &) = delete;
  NameClaims &operator=(const NameClaims &) = delete;
  ~NameClaims();

  struct Claim {
    enum class Kind {
      taken,  // this call made the claim: release it if the panorama places
              // nothing
      own,    // the panorama held the name already (a resume, a retry)
      held,   // another panorama holds the name
    };
    Kind kind = Kind::taken;
    std::string holder;          // for `held`
    bool holder_in_job = false;  // for `held`: the holder is a panorama of this job
  };

  // Claims `file_name` (relative to the output folder, in any spelling) for
  // `panoid`.
  std::expected<Claim, Error> claim(std::string_view file_name, std::string_view panoid);

  // Gives back a claim this job took for `panoid` whose panorama placed
  // nothing; another's claim is left alone.
  void release(std::string_view file_name, std::string_view panoid);

  // A folder written before claims existed gets one, once, for the newest
  // success or exists row of each name in its manifest whose file is there;
  // names claimed already keep their claim.
  void seed_from_manifest();

 private:
  std::expected<Claim, Error> claim_locked(const std::string &name, std::string_view panoid);
  static std::string slot_file(const std::string &stem, int slot);
  // Opens the claims folder, once, never through a link: every claim file is
  // then reached through it, so no link in the folder can steer one elsewhere.
  std::expected<void, Error> open_folder();
  // Where the folder's manifest keeps the newest success or exists row of each
  // name whose file is there, read once: a job writes its manifest only at
  // its end.
  struct ManifestIndex;
  std::expected<const ManifestIndex *, Error> manifest_index();
  // The panorama the manifest records at `name`, whose file is there.
  std::expected<std::optional<std::string>, Error> manifest_holder(const std::string &name);
  // Who holds a name whose claim is gone or damaged: this job's own claim, else the manifest's record.
  std::expected<std::optional<std::string>, Error> recorded_holder(const std::string &name);

  std::filesystem::path output_dir_;
  std::shared_ptr<const OutputFolder> door_;
  std::filesystem::path folder_;
  bool is_job_id(std::string_view panoid) const;
  std::optional<std::size_t> job_id_index(std::string_view panoid) const;
  std::string_view job_id_at(std::size_t i) const;
  // The panorama this job claimed `name` for, if any.
  std::optional<std::string_view> job_holder(const std::string &name) const;
  void set_job_holder(const std::string &name, std::string_view panoid);
  void drop_job_holder(const std::string &name);
  std::string job_id_text_;                 // the job's ids, one after another
  std::vector<std::uint32_t> job_id_ends_;  // where each ends in job_id_text_, sorted by id
  std::mutex mutex_;
  int folder_fd_ = -1;
  // Name -> the panorama this job claimed it for (made or found its own): by the name's hash to a second hash of it
  // and the panorama's place among the job's ids (0 once given back), so that a name of any length costs a slot of
  // 16 bytes; whole only for a panorama that is none of the job's ids.
  HashSlots job_holders_;
  TextMap job_holders_other_;
  std::shared_ptr<const ManifestIndex> manifest_index_;
};

// The failed row's error of a panorama refused a name `holder` holds.
std::string shared_file_refusal(std::string_view file_name, const NameClaims::Claim &claim);

}  // namespace garvik::core
