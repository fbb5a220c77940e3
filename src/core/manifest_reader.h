#pragma once
// ManifestReader: the one way the engine reads a download manifest, by the rule the controller service reads it too
// (service-runtime/lib/manifest-csv.js; both test suites read the cases in tests/fixtures/manifest-reading.json).
//
// A manifest lies in a user's folder, where spreadsheets, editors and crashes leave their marks, and it says who holds
// each file name, so one damaged line must cost only itself:
// - the file is bytes: a UTF-8 byte order mark at its start is skipped, bytes that are not UTF-8 are carried;
// - records end at LF, CRLF or a lone CR outside quotes; blank lines are skipped; the first record is the header;
// - a field that begins with '"' is quoted (commas, line breaks and doubled quotes inside); its closing quote must be
//   followed by a comma, a line end or the end of the file; a '"' anywhere else is a plain character;
// - a record is damaged when a quote is never closed, text follows a closing quote, it runs over 1 MiB, or its field
//   count is not the header's; it is skipped alone and reading goes on at the line after its first line;
// - a damaged header, or one that names a column twice, leaves the file without rows.
// Every byte is looked at a bounded number of times, so reading is linear in the file's size. A reader over a source
// holds only a few MiB of the file at a time (a record's bound of 1 MiB and two slices of 1 MiB), so a manifest of
// millions of rows is read in the memory of one slice.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/csv/csv.h"

namespace garvik::core {

class ManifestReader {
 public:
  // The text must outlive the reader.
  explicit ManifestReader(std::string_view bytes);
  // Reads the text in slices: `read` puts up to `size` bytes at `into` and says how many, 0 at the end (or on an
  // error, which its owner keeps).
  // `slice` is how much is asked for at a time.
  using Source = std::function<std::size_t(char* into, std::size_t size)>;
  explicit ManifestReader(Source read, std::size_t slice = std::size_t{1} << 20);
  // Records of a manifest whose header was read before, such as one record read again at its place: the text holds
  // no header. The text must outlive the reader.
  ManifestReader(std::string_view records, std::vector<std::string> header);

  // The column names; empty when the file has no readable rows.
  const std::vector<std::string>& header() const { return header_; }

  // The next readable record, with its position; false at the end. `raw`, when given, receives the record's bytes
  // up to its line end (valid until the next call).
  bool next(platform::csv::Row& row, std::string_view* raw = nullptr);

  // True when the file holds a first record but it cannot serve as the header (damaged, or naming a column twice):
  // then no row of the file can be read, nor any written after it.
  bool header_damaged() const { return header_damaged_; }

  // How many records were skipped as damaged so far.
  std::uint64_t damaged() const { return damaged_; }

 private:
  enum class Scan { record, damaged, end };
  void read_header();
  Scan scan(platform::csv::Row& row, std::string_view* raw);
  void skip_blank_lines();
  void skip_line_from(std::size_t start);
  void count_lines(std::size_t from, std::size_t to);
  // With a source: at least `ahead` bytes from offset_ in view, unless the text ends first. The bytes before
  // offset_ may go, so no position before it is held across a call.
  void ensure(std::size_t ahead);
  void finish();

  Source source_;
  std::size_t slice_ = 0;
  std::string buffer_;   // with a source: the slice in view
  std::uint64_t base_ = 0;  // where text_ begins in the whole text
  std::string_view text_;
  std::size_t offset_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t records_ = 0;
  std::uint64_t damaged_ = 0;
  bool header_damaged_ = false;
  std::vector<std::string> header_;
};

// A record longer than this is damaged: no manifest row comes near it, and the bound keeps rereading after damage
// linear.
inline constexpr std::size_t max_manifest_record_bytes = std::size_t{1} << 20;

// Who a manifest records at each file name: the panoid of the last row that holds the name (held_file_name). Rows are
// appended in time order and a merge writes the rows it carries over after this run's, so the last such row is the
// newest.
std::unordered_map<std::string, std::string> manifest_holders(std::string_view bytes);
std::unordered_map<std::string, std::string> manifest_holders(ManifestReader& reader);
// Each row that holds a name, in file order (the last call for a name is its holder), for a caller that keeps them
// its own way.
void read_manifest_holders(ManifestReader& reader,
                           const std::function<void(std::string name, std::string_view panoid)>& holds);
// The same with each such row's record and its bytes (valid until the next call), for a caller that finds it again.
using HolderRowStep = std::function<void(std::string name, std::string_view panoid, const platform::csv::Row& row,
                                         std::string_view raw)>;
void read_manifest_holder_rows(ManifestReader& reader, const HolderRowStep& holds);

// The one rule of which rows hold a name, for every reader that asks (the holders of
// tests/fixtures/manifest-reading.json are its cases): a row whose status is exactly "success" or "exists" and whose
// panoid is not empty holds its file's normalised name, unless that is empty. Empty when the row holds none. Whoever
// the row's provider, the file is the row's: a Mapillary image holds its name as a Street View one does.
std::string held_file_name(std::string_view status, std::string_view panoid, std::string_view filename);

// Where a header puts the columns held_file_name reads; none without all three.
struct HolderColumns {
  std::size_t panoid, status, filename;
  static std::optional<HolderColumns> of(const std::vector<std::string>& header);
  // The name a record under the header holds, or empty.
  std::string held_name(const platform::csv::Row& record) const {
    return held_file_name(record.fields[status], record.fields[panoid], record.fields[filename]);
  }
};

// Where a record lies in a manifest, to be read again alone: its offset and its bytes up to its line end, kept as one
// number of 64 bits (the length in the low 24, which a record's bound of 1 MiB fits; the offset in the 40 above, a
// manifest of up to 1 TiB).
class ManifestRecordPlace {
 public:
  // The place of a record read with `raw` its bytes; none past what the number holds.
  static std::optional<ManifestRecordPlace> of(const platform::csv::Row& record, std::string_view raw);
  static ManifestRecordPlace from_packed(std::uint64_t packed) { return ManifestRecordPlace(packed); }
  std::uint64_t packed() const { return packed_; }
  std::uint64_t offset() const { return packed_ >> length_bits; }
  std::size_t length() const { return static_cast<std::size_t>(packed_ & ((std::uint64_t{1} << length_bits) - 1)); }
  bool operator==(const ManifestRecordPlace&) const = default;

 private:
  static constexpr unsigned length_bits = 24;
  explicit ManifestRecordPlace(std::uint64_t packed) : packed_(packed) {}
  std::uint64_t packed_;
};

// The record at `place`, read again alone under the `header` it was read with; none when the bytes cannot all be
// read there or are no whole record (the file was changed behind the reader's back). `read_at` gives exactly `size`
// bytes from `offset`, or none.
using ReadAt = std::function<std::optional<std::string>(std::uint64_t offset, std::size_t size)>;
std::optional<platform::csv::Row> read_manifest_record_at(const ReadAt& read_at, ManifestRecordPlace place,
                                                          const std::vector<std::string>& header);

}  // namespace garvik::core
