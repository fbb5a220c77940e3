#pragma once
// ManifestCarry: the rows of a folder's earlier manifest that a job's new manifest carries after its own rows,
// taken from the old file to the new one as a stream. The still useful rows (success or exists, a file named, not a
// panorama of this run) are carried unless a newer row gives their file to another panorama: a later row of the
// earlier manifest (whether or not it is carried itself), or a row of this run.
//
// What the carry must know of the earlier file is gathered first, in a pass over it, and kept compact: the holder of
// each name by hashes (HolderHashes), a few dozen bytes however long the name; a second pass reads whole only the
// names that more than one panorama held. This run's names are looked up through its own rows. The rows themselves
// are never held: writing reads the file once more and writes each kept row as it is read.

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "core/holder_hashes.h"
#include "core/recorded_rows.h"
#include "platform/error/error.h"

namespace garvik::core {

class OutputFolder;

class ManifestCarry {
 public:
  // What the carry of the folder's manifest after `rows` must know; an error when there is a manifest that cannot be
  // read, which must then not be replaced by one without its rows. `rows` must outlive the carry.
  static std::expected<ManifestCarry, Error> gather(const OutputFolder& folder, const RecordedRows& rows);

  // No earlier row is carried.
  bool empty() const { return !any_; }

  // Hands each carried row's line to `sink`, in file order; an error when the file cannot be read to its end.
  std::expected<void, Error> write(const std::function<void(std::string_view)>& sink) const;

 private:
  ManifestCarry(const OutputFolder& folder, const RecordedRows& rows);
  class CurrentRows;
  // A carried row's fate, once everything is gathered.
  bool keeps(std::string_view name, std::string_view panoid) const;
  bool run_holds(std::string_view name) const;

  const OutputFolder* folder_;
  const RecordedRows* rows_;
  std::shared_ptr<const CurrentRows> current_;
  HolderHashes holders_{true};  // of the earlier rows
  bool any_ = false;
};

}  // namespace garvik::core
