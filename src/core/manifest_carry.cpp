#include "core/manifest_carry.h"

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "core/manifest_files.h"
#include "core/manifest_reader.h"
#include "core/manifest_row.h"
#include "core/naming.h"
#include "core/output_folder.h"

namespace garvik::core {

namespace {

const std::size_t filename_column = *manifest_row_column_index("filename");
const std::size_t status_column = *manifest_row_column_index("status");

Error damaged_header() {
  return Error("its first line, the header, is damaged or names a column twice; it was left as it was");
}

// One pass over the earlier manifest: each readable record in file order, with the columns that say who holds a name
// (none when the header lacks one); an error when the manifest cannot be read. `visit` returns false to stop.
template <class Visit>
std::expected<bool, Error> each_record(const OutputFolder& folder, Visit visit) {
  auto file = open_folder_manifest_stream(folder);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return false;
  FolderManifestStream& stream = **file;
  ManifestReader reader([&](char* into, std::size_t size) { return stream.read(into, size); });
  if (reader.header_damaged()) return std::unexpected(damaged_header());
  const auto columns = HolderColumns::of(reader.header());
  platform::csv::Row record;
  while (reader.next(record)) {
    if (!visit(reader.header(), record, columns)) break;
  }
  if (stream.error()) return std::unexpected(*stream.error());
  return true;
}

// The row a record gives to carry, if it is a candidate: a success or exists row naming a file, whether or not it
// holds the name (one without a panoid is carried while no other panorama holds it), of no panorama of this run.
template <class Current>
std::optional<ManifestRow> candidate(const std::vector<std::string>& header, const platform::csv::Row& record,
                                     const Current& current) {
  auto row = read_manifest_row(header, record);
  if (!row || !keep_previous_manifest_row(*row, {}) || current(row->panoid)) return std::nullopt;
  return std::move(*row);
}

}  // namespace

// This run's panoids, sorted, for the earlier rows they replace, and the names its rows hold. Both are views of the
// rows' own lines; an id that had to be unquoted is kept aside.
class ManifestCarry::CurrentRows {
 public:
  explicit CurrentRows(const RecordedRows& rows) : rows_(rows) {
    ids_.reserve(rows.size());
    std::string scratch;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::string_view id = rows.panoid(i, scratch);
      if (id.data() == scratch.data()) id = unquoted_.emplace_back(scratch);
      ids_.push_back(id);
      if (const auto name = held_name(i, scratch); !name.empty()) names_.at(text_hash(name), i + 1);
    }
    std::sort(ids_.begin(), ids_.end());
  }
  bool contains(std::string_view id) const {
    return !ids_.empty() && std::binary_search(ids_.begin(), ids_.end(), id);
  }
  // Whether a row of this run holds `name` (normalised).
  bool holds(std::string_view name) const {
    const auto found = names_.find(text_hash(name));
    if (!found) return false;
    std::string scratch;
    if (held_name(*found - 1, scratch) == name) return true;
    // Another name with the same hash came first: ask every row.
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (held_name(i, scratch) == name) return true;
    }
    return false;
  }

 private:
  // The normalised name row `i` holds, or empty.
  std::string held_name(std::size_t i, std::string& scratch) const {
    std::string status_scratch, file_scratch;
    return held_file_name(rows_.column(i, status_column, status_scratch), rows_.panoid(i, scratch),
                          rows_.column(i, filename_column, file_scratch));
  }

  const RecordedRows& rows_;
  std::vector<std::string_view> ids_;
  std::deque<std::string> unquoted_;
  HashSlots names_;  // name hash -> a row holding such a name, plus one
};

ManifestCarry::ManifestCarry(const OutputFolder& folder, const RecordedRows& rows)
    : folder_(&folder), rows_(&rows), current_(std::make_shared<CurrentRows>(rows)) {}

std::expected<ManifestCarry, Error> ManifestCarry::gather(const OutputFolder& folder, const RecordedRows& rows) {
  ManifestCarry carry(folder, rows);
  const auto current = [&](std::string_view id) { return carry.current_->contains(id); };
  // Holders are read from the fields as every reader reads them: a row this merge does not carry (its schemaVersion
  // is no number, or its panorama is one of this run's) still took the name from the rows before it.
  const auto each_holder = [&](const auto& step) {
    return each_record(folder, [&](const std::vector<std::string>& header, const platform::csv::Row& record,
                                   const std::optional<HolderColumns>& columns) {
      if (columns) {
        const std::string_view panoid = record.fields[columns->panoid];
        if (auto name = columns->held_name(record); !name.empty()) step(name, panoid);
      }
      if (!carry.any_ && candidate(header, record, current)) carry.any_ = true;
      return true;
    });
  };
  auto first = each_holder([&](const std::string& name, std::string_view panoid) { carry.holders_.record(name, panoid); });
  if (!first) return std::unexpected(std::move(first.error()));
  if (!carry.holders_.needs_exact()) return carry;
  auto second = each_holder(
      [&](const std::string& name, std::string_view panoid) { carry.holders_.record_exact(name, panoid); });
  if (!second) return std::unexpected(std::move(second.error()));
  return carry;
}

bool ManifestCarry::run_holds(std::string_view name) const { return current_->holds(name); }

// As the newest row of a name holds it, the earlier manifest's in file order and then this run's, which are newer
// still: a row is carried unless its name has a holder that is another panorama. A row without a panoid holds no
// name, so one that no earlier row holds goes to this run's row that names it, if any.
bool ManifestCarry::keeps(std::string_view name, std::string_view panoid) const {
  if (name.empty()) return true;
  switch (holders_.holder(name, panoid)) {
    case HolderHashes::Holder::none:
      return !run_holds(name);
    case HolderHashes::Holder::this_one:
      return !run_holds(name);
    case HolderHashes::Holder::another:
      return false;
  }
  return true;
}

std::expected<void, Error> ManifestCarry::write(const std::function<void(std::string_view)>& sink) const {
  if (!any_) return {};
  const auto current = [&](std::string_view id) { return current_->contains(id); };
  std::string line;
  auto written = each_record(*folder_, [&](const std::vector<std::string>& header, const platform::csv::Row& record,
                                           const std::optional<HolderColumns>&) {
    const auto row = candidate(header, record, current);
    if (!row || !keeps(normalize_relative_path(row->filename), row->panoid)) return true;
    line.clear();
    write_manifest_row(line, *row);
    sink(line);
    return true;
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace garvik::core
