/*
 * Turns a job's input files and typed-in text into one list of distinct panorama ids.
 * load_panoid_inputs reads each file and hands its text to extract_panoids, which tries JSON, then
 * CSV, and drops to line_mode when those give no id. Each mode accepts an id only through
 * is_panoid. The results are joined in source order, files before typed-in text, and repeats are
 * removed at the end, so a duplicate is noticed across sources too.
 */
#include "core/inputs.h"

#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/csv/csv.h"
#include "platform/fs/file.h"
#include "platform/json/reader.h"
#include "platform/text/regex.h"
#include "platform/text/utf8.h"

namespace garvik::core {

namespace json = platform::json;
namespace text = platform::text;

namespace {

// Id lists run to a few hundred megabytes at most; anything larger is not one.
constexpr std::uint64_t max_input_file_bytes = std::uint64_t{4} << 30;

// Exact, case-sensitive match, used for both CSV headers and JSON keys: "PanoId" is not an id key.
bool is_id_key(std::string_view key) { return key == "id" || key == "panoid" || key == "panoId" || key == "pano_id"; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Text that does not parse gives an empty list, which sends extract_panoids on to the next mode.
// Under a top-level array or string bare strings count as ids; under an object they need an id
// key.
std::vector<std::string> json_mode(std::string_view input) {
  auto value = json::parse_value(input);
  if (!value) return {};
  std::vector<std::string> ids;
  panoids_from_json(*value, ids, !value->is_object());
  return ids;
}

std::vector<std::string> csv_mode(std::string_view input) {
  platform::csv::Reader reader(input, {.has_headers = true, .flexible = true, .trim = true});
  auto headers = reader.headers();
  if (!headers) return {};
  std::optional<std::size_t> column;
  // The first matching header wins, even if a later column has an id name as well.
  for (std::size_t i = 0; i < headers->size(); ++i) {
    if (is_id_key((*headers)[i])) {
      column = i;
      break;
    }
  }
  if (!column) return {};
  std::vector<std::string> ids;
  platform::csv::Row row;
  while (true) {
    auto more = reader.next(row);
    if (!more) continue;  // an unreadable record is skipped
    if (!*more) break;
    // The flexible reader lets short rows through: with the id in column 1, a row holding just "5"
    // has no such field and is passed over.
    if (*column >= row.fields.size()) continue;
    std::string_view cell = text::trim(row.fields[*column]);
    if (is_panoid(cell)) ids.emplace_back(cell);
  }
  return ids;
}

// Removes every leading and trailing c, not just one pair. line_mode strips double quotes first
// and single ones second, so "'id'" comes out bare.
std::string_view strip_all(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Compiled once, on first use. The pattern sets only the lower length; callers still pass each run
// to is_panoid, which drops runs over 128 characters or of digits alone.
const text::Regex& id_runs() {
  static const text::Regex runs = *text::Regex::compile("[A-Za-z0-9_-]{10,}");
  return runs;
}

// At most 60 bytes of a line, cut between characters, for showing which lines were ignored.
std::string shortened(std::string_view line) {
  constexpr std::size_t limit = 60;
  if (line.size() <= limit) return text::to_valid_utf8(line);
  std::size_t end = 0;
  // Advances by whole characters. With 58 one-byte letters and two 2-byte ones, end goes 58, 60
  // and stops, leaving out the last letter. A length of 0 must break, or the loop would never
  // advance.
  while (end < limit) {
    const std::size_t length = text::utf8_sequence_length(line, end);
    if (length == 0 || end + length > limit) break;
    end += length;
  }
  return text::to_valid_utf8(line.substr(0, end)) + "…";
}

// Takes a line that is one id, perhaps quoted, as it is; from any other line it collects the
// id-like runs inside. A line can therefore count as invalid and still give an id: "see
// AbCdEfGhIjK2 here" does both.
ExtractedIds line_mode(std::string_view input) {
  ExtractedIds out;
  std::size_t start = 0;
  std::uint64_t number = 0;
  // The <= lets empty input, or the empty piece after a final newline, through as one more line;
  // being empty, it is not counted.
  while (start <= input.size()) {
    ++number;
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view candidate = strip_all(strip_all(text::trim(line), '"'), '\'');
    if (is_panoid(candidate)) {
      out.ids.emplace_back(candidate);
    } else {
      // Blank lines, # comments and lines with a comma are not reported as invalid, but they are
      // still searched for ids below.
      bool uncounted = candidate.empty() || candidate.front() == '#' ||
                       candidate.find(',') != std::string_view::npos;
      if (!uncounted) {
        // The count goes on after the list of shown lines is full.
        ++out.invalid_count;
        if (out.invalid_lines.size() < max_invalid_lines_shown) {
          out.invalid_lines.emplace_back(number, shortened(candidate));
        }
      }
      for (const auto& run : id_runs().find_all(line)) {
        if (is_panoid(run.text())) out.ids.emplace_back(run.text());
      }
    }
    if (end == input.size()) break;
    start = end + 1;
  }
  return out;
}

std::optional<std::string> file_extension(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  std::size_t dot = name.rfind('.');
  // A name such as ".csv" has its only dot in front and so has no extension; "a.b.json" gives
  // "json".
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  if (!text::is_valid_utf8(extension)) return std::nullopt;
  return extension;
}

}  // namespace

// Trims only its own view, so a caller that stores the text must trim it too. Lengths are in
// bytes, and a byte of a multi-byte character fails the letter and digit tests.
bool is_panoid(std::string_view candidate) {
  std::string_view id = text::trim(candidate);
  if (id.size() < 10 || id.size() > 128) return false;
  bool all_digits = true;
  for (char c : id) {
    bool digit = c >= '0' && c <= '9';
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!digit && !letter && c != '_' && c != '-') return false;
    all_digits = all_digits && digit;
  }
  return !all_digits;
}

// Walks the value recursively. accept_strings says whether a bare string here may be an id; arrays
// pass it on unchanged, while an object sets it anew for each member from the member's key.
void panoids_from_json(const json::Value& value, std::vector<std::string>& out, bool accept_strings) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // Stored without surrounding blanks, like the other modes: a padded id would reach URLs and file names.
    if (accept_strings && is_panoid(s)) out.emplace_back(text::trim(s));
  } else if (value.is_array()) {
    for (const auto& element : value) panoids_from_json(element, out, accept_strings);
  } else if (value.is_object()) {
    for (const char* list_key : {"uniquePanoIds", "unique_pano_ids"}) {
      auto it = value.find(list_key);
      // A non-empty unique list replaces everything else in its object, even when none of its
      // elements is an id. An empty one is ignored and the search goes on.
      if (it != value.end() && it->is_array() && !it->empty()) {
        for (const auto& element : *it) {
          if (element.is_string() && is_panoid(element.get_ref<const std::string&>())) {
            out.emplace_back(text::trim(element.get_ref<const std::string&>()));
          }
        }
        return;
      }
    }
    for (const auto& [key, member] : value.items()) panoids_from_json(member, out, is_id_key(key));
  }
}

ExtractedIds extract_panoids(std::string_view input, std::optional<std::string_view> extension) {
  std::string_view head = text::trim(input);
  // Text starting with [ or { is tried as JSON whatever its extension; CSV is tried only for a csv
  // extension.
  bool json_like = !head.empty() && (head.front() == '[' || head.front() == '{');
  if ((extension && equals_ignoring_ascii_case(*extension, "json")) || json_like) {
    auto ids = json_mode(input);
    if (!ids.empty()) return {std::move(ids), 0, {}};
  }
  if (extension && equals_ignoring_ascii_case(*extension, "csv")) {
    auto ids = csv_mode(input);
    if (!ids.empty()) return {std::move(ids), 0, {}};
  }
  return line_mode(input);
}

std::expected<InputSummary, Error> load_panoid_inputs(const JobConfig& config) {
  std::vector<std::string> all;
  InputSummary summary;
  // `source` names an input file; typed-in ids have none.
  auto add = [&](ExtractedIds extracted, std::string_view source) {
    summary.invalid_count += extracted.invalid_count;
    for (auto& [number, line] : extracted.invalid_lines) {
      // The limit holds over all sources together, while invalid_count above has already taken in
      // the full number.
      if (summary.invalid_lines.size() == max_invalid_lines_shown) break;
      summary.invalid_lines.push_back(source.empty() ? fmt::format("line {}: {}", number, line)
                                                     : fmt::format("{}, line {}: {}", source, number, line));
    }
    all.insert(all.end(), std::make_move_iterator(extracted.ids.begin()), std::make_move_iterator(extracted.ids.end()));
  };
  for (const auto& path : config.input_paths) {
    // Only a regular file: a FIFO would block the caller and a device such as /dev/zero would never end.
    auto contents = platform::fs::read_regular_file(path, max_input_file_bytes, "file is too large");
    // Turned into the same kind of failure as a read error, so both get the path as context below.
    // The first bad file ends the whole load.
    if (contents && !platform::text::is_valid_utf8(*contents)) {
      contents = std::unexpected(Error("stream did not contain valid UTF-8"));
    }
    if (!contents) return std::unexpected(std::move(contents.error()).context(fmt::format("failed to read {}", path)));
    auto extension = file_extension(path);
    add(extract_panoids(*contents, extension ? std::optional<std::string_view>(*extension) : std::nullopt),
        text::to_valid_utf8(std::filesystem::path(path).filename().native()));
  }
  if (!text::is_blank(config.inline_panoids)) add(extract_panoids(config.inline_panoids, std::nullopt), "");

  // The set holds views into the strings of `all`, so that vector must not grow and its strings
  // must not be moved while the set is in use. This is why the ids are copied into the summary.
  std::unordered_set<std::string_view> seen;
  seen.reserve(all.size());
  for (auto& id : all) {
    if (!seen.insert(id).second) {
      ++summary.duplicate_count;
      continue;
    }
    summary.panoids.push_back(id);
  }
  summary.count = summary.panoids.size();
  // The min keeps the range inside the list when there are fewer than 8 ids.
  summary.sample.assign(summary.panoids.begin(),
                        summary.panoids.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(8, summary.panoids.size())));
  return summary;
}

}  // namespace garvik::core
