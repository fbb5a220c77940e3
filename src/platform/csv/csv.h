#pragma once
// Comma-separated values with double-quote quoting.
//
// Reader: records end at LF, CR or CRLF; blank lines are skipped; a field that starts with '"' is quoted (inner
// quotes doubled, line breaks allowed) and anything after its closing quote is kept literally; a '"' inside an
// unquoted field is literal. Strict readers require every record to have as many fields as the first one (the
// header); flexible ones do not. Errors name the record number (the header is record 0), its line and byte offset.
//
// Writer: a field is quoted only when it holds a comma, a quote, CR or LF (or when it is the only, empty, field of
// a record); every record ends with LF.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error/error.h"

namespace garvik::platform::csv {

struct Options {
  bool has_headers = true;  // the first record names the columns
  bool flexible = false;    // records may differ in field count
  bool trim = false;        // strip Unicode white space around headers and fields
};

// Where a record starts: its number (the header, when there is one, is 0), its 1-based line and its byte offset.
struct Position {
  std::uint64_t record = 0;
  std::uint64_t line = 1;
  std::uint64_t byte = 0;
};

struct Row {
  std::vector<std::string> fields;
  Position position;
};

// Reads records from a text it does not own.
class Reader {
 public:
  explicit Reader(std::string_view text, Options options = {}) : text_(text), options_(options) {}
  // The text must outlive the reader: a temporary string is refused.
  template <class S>
    requires(std::is_same_v<S, std::string>)
  explicit Reader(S&&, Options = {}) = delete;

  // The header fields (empty without headers or for an empty text). Fails when the header is not UTF-8.
  std::expected<std::vector<std::string>, Error> headers();

  // Reads the next data record into row; false at the end of the text. A record with the wrong field count or
  // invalid UTF-8 is an error, and reading may go on with the following record.
  std::expected<bool, Error> next(Row& row);

 private:
  bool read_raw(Row& row);  // false at the end
  std::expected<void, Error> check(Row& row);
  std::expected<void, Error> read_header();

  std::string_view text_;
  Options options_;
  std::size_t offset_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t records_ = 0;
  bool header_done_ = false;
  std::vector<std::string> headers_;
  std::optional<Error> header_error_;
  std::optional<std::size_t> expected_fields_;
};

// "CSV deserialize error: record {} (line: {}, byte: {}): {}" for a record that reads but does not fit a record.
Error deserialize_error(const Position& position, std::string_view message);

// Unsigned integer cell: decimal with an optional leading '+', or hexadecimal after "0x". Errors:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max);

void append_field(std::string& out, std::string_view field);
// Appends one record of fields, separated by commas and ended by LF.
template <class Range>
void append_record(std::string& out, const Range& fields) {
  std::size_t count = 0;
  for (const auto& field : fields) {
    if (count++ > 0) out.push_back(',');
    append_field(out, field);
  }
  // A lone empty field is quoted, or the record would read as a blank line.
  if (count == 1 && std::string_view(*std::begin(fields)).empty()) out.append("\"\"");
  out.push_back('\n');
}

}  // namespace garvik::platform::csv
