#include "core/manifest_reader.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "core/naming.h"

namespace garvik::core {

namespace {

bool line_end(char c) { return c == '\n' || c == '\r'; }

}  // namespace

namespace {

// What a scan may look at beyond a record's start: the record's bound, its closing quote and a CRLF.
constexpr std::size_t scan_reach = max_manifest_record_bytes + 8;

}  // namespace

ManifestReader::ManifestReader(std::string_view bytes) : text_(bytes) { read_header(); }

ManifestReader::ManifestReader(std::string_view records, std::vector<std::string> header)
    : text_(records), header_(std::move(header)) {}

ManifestReader::ManifestReader(Source read, std::size_t slice) : source_(std::move(read)), slice_(std::max<std::size_t>(slice, 1)) {
  read_header();
}

void ManifestReader::ensure(std::size_t ahead) {
  if (!source_ || text_.size() - offset_ >= ahead) return;
  buffer_.erase(0, offset_);
  base_ += offset_;
  offset_ = 0;
  // All the room the slices can ever take, at once (a record's reach and two slices): a buffer grown step by step,
  // even once, leaves freed blocks behind that the allocator keeps, and a job reads its folder's manifest several
  // times.
  if (const std::size_t room = std::max(ahead, scan_reach) + 2 * slice_; buffer_.capacity() < room) {
    buffer_.reserve(room);
  }
  while (source_ && buffer_.size() < ahead + slice_) {
    const std::size_t had = buffer_.size();
    buffer_.resize(had + slice_);
    const std::size_t got = source_(buffer_.data() + had, slice_);
    buffer_.resize(had + got);
    if (got == 0) source_ = nullptr;
  }
  text_ = buffer_;
}

void ManifestReader::finish() {
  source_ = nullptr;
  offset_ = text_.size();
}

void ManifestReader::read_header() {
  ensure(3);
  if (text_.substr(offset_).starts_with("\xEF\xBB\xBF")) offset_ += 3;
  platform::csv::Row header;
  skip_blank_lines();
  switch (scan(header, nullptr)) {
    case Scan::record:
      break;
    case Scan::damaged:
      header_damaged_ = true;
      [[fallthrough]];
    case Scan::end:
      finish();
      return;
  }
  std::unordered_set<std::string_view> names;
  for (const auto& name : header.fields) {
    if (!names.insert(name).second) {
      // Every row would be read into the wrong column for one of the two.
      header_damaged_ = true;
      finish();
      return;
    }
  }
  header_ = std::move(header.fields);
}

void ManifestReader::count_lines(std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (text_[i] == '\n' || (text_[i] == '\r' && (i + 1 >= text_.size() || text_[i + 1] != '\n'))) ++line_;
  }
}

void ManifestReader::skip_blank_lines() {
  while (true) {
    ensure(2);  // a CR's LF, if it has one, is in view
    if (offset_ >= text_.size() || !line_end(text_[offset_])) return;
    count_lines(offset_, offset_ + 1);
    ++offset_;
  }
}

void ManifestReader::skip_line_from(std::size_t start) {
  offset_ = start;
  while (true) {
    const std::size_t from = offset_;
    std::size_t end = from;
    while (end < text_.size() && !line_end(text_[end])) {
      const void* found = std::memchr(text_.data() + end, '\n', text_.size() - end);
      const std::size_t lf = found ? static_cast<std::size_t>(static_cast<const char*>(found) - text_.data()) : text_.size();
      const void* cr = std::memchr(text_.data() + end, '\r', lf - end);
      end = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - text_.data()) : lf;
    }
    offset_ = end;
    if (end < text_.size() || !source_) break;
    ensure(2);  // the line goes on past the slice in view
    if (offset_ >= text_.size()) return;
  }
  ensure(2);
  if (offset_ >= text_.size()) return;
  const std::size_t end = offset_;
  offset_ += text_[end] == '\r' && end + 1 < text_.size() && text_[end + 1] == '\n' ? 2 : 1;
  count_lines(end, offset_);
}

ManifestReader::Scan ManifestReader::scan(platform::csv::Row& row, std::string_view* raw) {
  ensure(scan_reach);
  if (offset_ >= text_.size()) return Scan::end;
  const std::size_t start = offset_;
  const std::size_t limit = std::min(text_.size(), start + max_manifest_record_bytes + 1);
  std::size_t pos = start;
  std::size_t count = 0;
  while (true) {
    if (count == row.fields.size()) row.fields.emplace_back();
    std::string& field = row.fields[count++];
    field.clear();
    if (pos < text_.size() && text_[pos] == '"') {
      ++pos;
      while (true) {
        if (pos >= limit) return Scan::damaged;  // never closed, or far too long
        const char c = text_[pos++];
        if (c == '"') {
          if (pos < text_.size() && text_[pos] == '"') {
            field.push_back('"');
            ++pos;
            continue;
          }
          break;
        }
        field.push_back(c);
      }
      if (pos < text_.size() && text_[pos] != ',' && !line_end(text_[pos])) return Scan::damaged;
    } else {
      std::size_t end = pos;
      while (end < limit && text_[end] != ',' && !line_end(text_[end])) ++end;
      field.append(text_.data() + pos, end - pos);
      pos = end;
    }
    if (pos - start > max_manifest_record_bytes) return Scan::damaged;
    if (pos < text_.size() && text_[pos] == ',') {
      ++pos;
      continue;
    }
    break;
  }
  row.fields.resize(count);
  row.position = {records_++, line_, base_ + start};
  if (raw) *raw = text_.substr(start, pos - start);
  if (pos < text_.size()) pos += text_[pos] == '\r' && pos + 1 < text_.size() && text_[pos + 1] == '\n' ? 2 : 1;
  count_lines(start, pos);
  offset_ = pos;
  return Scan::record;
}

bool ManifestReader::next(platform::csv::Row& row, std::string_view* raw) {
  while (true) {
    skip_blank_lines();
    ensure(scan_reach);  // the slice in view then stays put until the record is read
    const std::size_t start = offset_;
    switch (scan(row, raw)) {
      case Scan::end:
        row.fields.clear();
        return false;
      case Scan::record:
        if (row.fields.size() == header_.size()) return true;
        break;
      case Scan::damaged:
        break;
    }
    ++damaged_;
    offset_ = start;
    skip_line_from(start);
  }
}

std::unordered_map<std::string, std::string> manifest_holders(std::string_view bytes) {
  ManifestReader reader(bytes);
  return manifest_holders(reader);
}

std::unordered_map<std::string, std::string> manifest_holders(ManifestReader& reader) {
  std::unordered_map<std::string, std::string> holders;
  read_manifest_holders(reader, [&](std::string name, std::string_view panoid) {
    holders.insert_or_assign(std::move(name), std::string(panoid));
  });
  return holders;
}

void read_manifest_holders(ManifestReader& reader,
                           const std::function<void(std::string name, std::string_view panoid)>& holds) {
  read_manifest_holder_rows(reader, [&](std::string name, std::string_view panoid, const platform::csv::Row&,
                                        std::string_view) { holds(std::move(name), panoid); });
}

void read_manifest_holder_rows(ManifestReader& reader, const HolderRowStep& holds) {
  const auto columns = HolderColumns::of(reader.header());
  if (!columns) return;
  platform::csv::Row row;
  std::string_view raw;
  while (reader.next(row, &raw)) {
    std::string name = columns->held_name(row);
    if (!name.empty()) holds(std::move(name), row.fields[columns->panoid], row, raw);
  }
}

std::optional<HolderColumns> HolderColumns::of(const std::vector<std::string>& header) {
  const std::size_t none = header.size();
  HolderColumns at{none, none, none};
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] == "panoid") at.panoid = i;
    if (header[i] == "status") at.status = i;
    if (header[i] == "filename") at.filename = i;
  }
  if (at.panoid == none || at.status == none || at.filename == none) return std::nullopt;
  return at;
}

std::string held_file_name(std::string_view status, std::string_view panoid, std::string_view filename) {
  if ((status != "success" && status != "exists") || panoid.empty() || filename.empty()) return {};
  return normalize_relative_path(filename);
}

std::optional<ManifestRecordPlace> ManifestRecordPlace::of(const platform::csv::Row& record, std::string_view raw) {
  const std::uint64_t offset = record.position.byte;
  if (raw.size() >> length_bits != 0 || offset >> (64 - length_bits) != 0) return std::nullopt;
  return ManifestRecordPlace(offset << length_bits | raw.size());
}

std::optional<platform::csv::Row> read_manifest_record_at(const ReadAt& read_at, ManifestRecordPlace place,
                                                          const std::vector<std::string>& header) {
  const auto bytes = read_at(place.offset(), place.length());
  if (!bytes) return std::nullopt;
  ManifestReader reader(*bytes, header);
  platform::csv::Row record, more;
  // One record, and all of the bytes: a place that now lies across two records, or over damage, reads as none.
  if (!reader.next(record) || reader.next(more) || reader.damaged() > 0) return std::nullopt;
  return record;
}

}  // namespace garvik::core
