/*
 * Splits CSV text into records, and quotes fields for writing. headers() and next() both go
 * through read_header() first, which takes the first record once if the options ask for headers.
 * read_raw() then cuts out one record, moving the shared offset and line count forward, and
 * check() validates, trims and counts its fields. The offset is already past a data record when
 * check() refuses it, so the next call goes on with the one after.
 */
#include "platform/csv/csv.h"

#include <fmt/format.h>

#include "platform/text/number.h"
#include "platform/text/utf8.h"

namespace garvik::platform::csv {

Error deserialize_error(const Position& p, std::string_view message) {
  return Error(fmt::format("CSV deserialize error: record {} (line: {}, byte: {}): {}", p.record, p.line, p.byte,
                           message));
}

bool Reader::read_raw(Row& row) {
  // Skip blank lines between records.
  while (offset_ < text_.size() && (text_[offset_] == '\n' || text_[offset_] == '\r')) {
    // A CR directly before an LF is not counted, because the LF will be; a CRLF is thus one line
    // and a lone CR is one too.
    if (text_[offset_] == '\n' || (offset_ + 1 >= text_.size() || text_[offset_ + 1] != '\n')) ++line_;
    ++offset_;
  }
  if (offset_ >= text_.size()) {
    row.fields.clear();
    return false;
  }
  row.position = {records_++, line_, offset_};

  // The row's strings are reused from record to record, so a long file costs no allocation per field.
  std::size_t count = 0;
  while (true) {
    if (count == row.fields.size()) row.fields.emplace_back();
    std::string& field = row.fields[count++];
    field.clear();
    if (offset_ < text_.size() && text_[offset_] == '"') {
      ++offset_;
      while (offset_ < text_.size()) {
        char c = text_[offset_++];
        if (c == '"') {
          // A quote is an escape only if another follows directly. In "hi""" the first two quotes
          // after hi give one literal quote and the third closes the field.
          if (offset_ < text_.size() && text_[offset_] == '"') {
            field.push_back('"');
            ++offset_;
            continue;
          }
          break;
        }
        // A CRLF inside quotes counts once, through its LF.
        if (c == '\n') ++line_;
        field.push_back(c);
      }
    }
    // Unquoted text, or what follows a closing quote, up to the delimiter or the end of the record.
    std::size_t end = offset_;
    while (end < text_.size() && text_[end] != ',' && text_[end] != '\n' && text_[end] != '\r') ++end;
    field.append(text_.data() + offset_, end - offset_);
    offset_ = end;
    bool more_fields = false;
    if (offset_ < text_.size()) {
      const char c = text_[offset_++];
      if (c == ',') {
        // Goes round again even at the end of the text, so "a," yields a second, empty field.
        more_fields = true;
      } else {
        if (c == '\r' && offset_ < text_.size() && text_[offset_] == '\n') ++offset_;
        ++line_;
      }
    }
    if (!more_fields) {
      // Drops strings left over from an earlier, longer record.
      row.fields.resize(count);
      return true;
    }
  }
}

std::expected<void, Error> Reader::check(Row& row) {
  const auto& p = row.position;
  for (std::size_t i = 0; i < row.fields.size(); ++i) {
    auto& field = row.fields[i];
    // Runs before trimming, so the index refers to the field as read, with its quotes removed.
    std::size_t bad = text::first_invalid_utf8(field);
    if (bad != field.size()) {
      return std::unexpected(Error(fmt::format("CSV parse error: record {} (line {}, field: {}, byte: {}): invalid utf-8 "
                                               "sequence at index {} of the field",
                                               p.record, p.line, i, p.byte, bad)));
    }
    if (options_.trim) field = std::string(text::trim(field));
  }
  if (!options_.flexible) {
    // The first record to get this far sets the count; one refused for its UTF-8 returns earlier
    // and does not.
    if (!expected_fields_) {
      expected_fields_ = row.fields.size();
    } else if (*expected_fields_ != row.fields.size()) {
      return std::unexpected(Error(fmt::format(
          "CSV error: record {} (line: {}, byte: {}): found record with {} fields, but the previous record has {} fields",
          p.record, p.line, p.byte, row.fields.size(), *expected_fields_)));
    }
  }
  return {};
}

std::expected<void, Error> Reader::read_header() {
  if (header_done_) return {};
  // Set before reading, so the header is attempted once whatever the outcome.
  header_done_ = true;
  if (!options_.has_headers) return {};
  Row row;
  if (!read_raw(row)) return {};
  if (auto ok = check(row); !ok) {
    // Later calls return early from read_header() with success, so the error is kept for headers()
    // and next() to repeat.
    header_error_ = ok.error();
    return std::unexpected(std::move(ok.error()));
  }
  headers_ = std::move(row.fields);
  return {};
}

std::expected<std::vector<std::string>, Error> Reader::headers() {
  if (auto ok = read_header(); !ok) return std::unexpected(std::move(ok.error()));
  if (header_error_) return std::unexpected(*header_error_);
  return headers_;
}

std::expected<bool, Error> Reader::next(Row& row) {
  if (auto ok = read_header(); !ok) return std::unexpected(std::move(ok.error()));
  if (header_error_) return std::unexpected(*header_error_);
  if (!read_raw(row)) return false;
  if (auto ok = check(row); !ok) return std::unexpected(std::move(ok.error()));
  return true;
}

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
  // Only the lower-case prefix counts. "0x" alone leaves no digits and gives the empty string
  // error.
  if (text.starts_with("0x")) return text::parse_unsigned_hex(text.substr(2), max);
  return text::parse_unsigned_decimal(text, max);
}

void append_field(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace garvik::platform::csv
