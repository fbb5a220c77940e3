/*
 * Gathers the ids of a job from files, inline text or the metadata file into one list that keeps
 * first-seen order and holds each id once. A file's extension picks its reader, and the readers
 * here end in the same digits-only check before they append to a vector shared by the whole load.
 * The first error ends the load, so ids appended before it are dropped with the vector. Duplicates
 * stay in the vector until the last step, because their count is the difference between both list
 * sizes.
 */
#include "core/mapillary/image_ids.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/mapillary/metadata_file.h"
#include "platform/csv/csv.h"
#include "platform/fs/file.h"
#include "platform/json/reader.h"
#include "platform/text/utf8.h"

namespace garvik::core::mapillary {

namespace json = platform::json;
namespace fs = std::filesystem;

namespace {

// Works on code points, not bytes. Zero-width space (0x200B) lies just past the 0x2000 to 0x200A
// range, so it stays inside a piece, which the digits check then refuses.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `index` and its length; an invalid byte counts as one non-space character.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t index) {
  // The length must never come back as 0, since the splitting loop advances by it and would stand
  // still. For the bytes E3 80 80 the length is 3, and (3 << 12) | 0 | 0 gives 0x3000, the
  // ideographic space.
  std::size_t length = platform::text::utf8_sequence_length(text, index);
  if (length == 0) return {0xFFFD, 1};
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[index + i]); };
  char32_t cp = 0;
  switch (length) {
    case 1: cp = byte(0); break;
    case 2: cp = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F); break;
    case 3: cp = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F); break;
    default:
      cp = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
  return {cp, length};
}


std::string lower_ascii(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 0x7F.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::expected<void, Error> read_csv_ids(std::string_view text, std::vector<std::string>& ids) {
  // The rows are indexed by header position below without a bounds check, so this relies on the
  // reader to refuse rows that are shorter than the header.
  platform::csv::Reader reader(text, {.has_headers = true, .flexible = false, .trim = true});
  auto headers = reader.headers();
  if (!headers) return std::unexpected(std::move(headers.error()));
  auto column = [&](std::string_view name) -> std::optional<std::size_t> {
    auto it = std::ranges::find(*headers, name);
    if (it == headers->end()) return std::nullopt;
    return static_cast<std::size_t>(it - headers->begin());
  };
  // The columns are tried in order of preference: with both source_id and id in the header,
  // source_id is read and id is ignored. Names must match exactly, including case.
  std::optional<std::size_t> id_column = column("source_id");
  if (!id_column) id_column = column("id");
  if (!id_column) id_column = column("panoid");
  if (!id_column) return std::unexpected(Error("CSV 缺少 source_id、id 或 panoid 列"));
  std::optional<std::size_t> provider_column = column("provider");
  platform::csv::Row row;
  while (true) {
    auto more = reader.next(row);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    // The provider column is optional, but once it exists each row must name mapillary; an empty
    // field fails too.
    if (provider_column && row.fields[*provider_column] != "mapillary") {
      return std::unexpected(Error("CSV 中包含其他来源的记录"));
    }
    auto id = parse_mapillary_image_id_text(row.fields[*id_column]);
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
}

std::expected<void, Error> read_text_ids(std::string_view text, std::vector<std::string>& ids) {
  // A last line without a newline gives npos, so substr takes the rest and the loop ends.
  // "1\r\n\n2" yields 1 and 2, with the blank line skipped.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = platform::text::trim(line);
    if (line.empty()) continue;
    auto id = parse_mapillary_image_id_text(line);
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
  return {};
}

std::expected<void, Error> read_json_text_ids(std::string_view text, std::vector<std::string>& ids) {
  auto value = json::parse_value(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return walk_mapillary_json_input(*value, ids);
}

std::expected<void, Error> read_input_file(const std::string& entry, std::vector<std::string>& ids) {
  auto text = platform::fs::read_text_file(entry);
  if (!text) return std::unexpected(std::move(text.error()).context(fmt::format("无法读取 {}", entry)));
  // Lowercased so that "IDS.CSV" is read as CSV. Any other extension, or none, means one id per
  // line.
  std::string extension = lower_ascii(fs::path(entry).extension().string());
  if (extension == ".csv") return read_csv_ids(*text, ids);
  if (extension == ".json") return read_json_text_ids(*text, ids);
  return read_text_ids(*text, ids);
}

}  // namespace

std::expected<std::string, Error> parse_mapillary_image_id_text(std::string_view text) {
  // The empty test is needed because all_of is true for an empty range. Digits are kept as
  // written, so "007" and "7" count as two different ids.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(Error(fmt::format("无效的 Mapillary 影像 ID：{}", text)));
  }
  return std::string(text);
}

std::expected<std::string, Error> parse_mapillary_image_id(const json::Value& value) {
  switch (json::kind_of(value)) {
    case json::Kind::string:
      return parse_mapillary_image_id_text(value.get_ref<const std::string&>());
    case json::Kind::unsigned_integer:
      // A JSON library value can store a non-negative integer as signed, for example when built
      // from a plain int, so both storage forms are read.
      return std::to_string(value.is_number_unsigned() ? value.get<std::uint64_t>()
                                                       : static_cast<std::uint64_t>(value.get<std::int64_t>()));
    default:
      return std::unexpected(Error("Mapillary 影像 ID 必须是数字字符串"));
  }
}

// Recurses through nesting, so {"data":[{"id":"5"},6]} appends 5 and then 6. An empty array
// appends nothing and still succeeds.
std::expected<void, Error> walk_mapillary_json_input(const json::Value& value, std::vector<std::string>& ids) {
  if (value.is_array()) {
    for (const auto& element : value) {
      if (auto walked = walk_mapillary_json_input(element, ids); !walked) return walked;
    }
    return {};
  }
  if (value.is_object()) {
    // Checked before the id keys, so a foreign record fails even when its id would parse. A
    // provider that is missing or not a string is let through.
    if (auto provider = value.find("provider");
        provider != value.end() && provider->is_string() && provider->get_ref<const std::string&>() != "mapillary") {
      return std::unexpected(Error("输入记录的数据来源与 Mapillary 不一致"));
    }
    // The first key present decides. A null source_id fails the load rather than falling back to
    // id, and an object with an id never has its data or images read.
    for (const char* key : {"source_id", "id", "panoid"}) {
      if (auto found = value.find(key); found != value.end()) {
        auto id = parse_mapillary_image_id(*found);
        if (!id) return std::unexpected(std::move(id.error()));
        ids.push_back(std::move(*id));
        return {};
      }
    }
    for (const char* key : {"data", "images"}) {
      if (auto found = value.find(key); found != value.end()) return walk_mapillary_json_input(*found, ids);
    }
    return std::unexpected(Error("JSON 输入需要影像 id、source_id 或 data 数组"));
  }
  auto id = parse_mapillary_image_id(value);
  if (!id) return std::unexpected(std::move(id.error()));
  ids.push_back(std::move(*id));
  return {};
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  // Steps by whole code points, because 0x85 and 0xA0 also occur as continuation bytes and would
  // split a character if bytes were tested. A start of npos means no piece is open.
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, length] = code_point_at(text, i);
    if (is_white_space(cp)) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += length;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::expected<InputSummary, Error> load_mapillary_inputs(const JobConfig& config) {
  std::vector<std::string> ids;
  const std::optional<std::string>& metadata_file = config.mapillary.metadata_file;
  for (const std::string& entry : config.input_paths) {
    // Paths are compared as text. The metadata file listed as an input goes through the streaming
    // reader, which also refuses repeated ids; the same file spelled another way is read as an
    // ordinary input.
    auto read = metadata_file && *metadata_file == entry ? load_mapillary_metadata(entry, ids)
                                                         : read_input_file(entry, ids);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  std::string_view inline_text = platform::text::trim(config.inline_panoids);
  // The metadata file is read whole only when there are no input files and no inline text. Without
  // any source at all this branch runs on empty text and the summary has zero ids.
  if (!config.input_paths.empty() || !inline_text.empty() || !metadata_file) {
    if (inline_text.starts_with('[') || inline_text.starts_with('{')) {
      if (auto read = read_json_text_ids(inline_text, ids); !read) return std::unexpected(std::move(read.error()));
    } else {
      for (std::string_view piece : split_unicode_whitespace(inline_text)) {
        auto id = parse_mapillary_image_id(json::Value(std::string(piece)));
        if (!id) return std::unexpected(std::move(id.error()));
        ids.push_back(std::move(*id));
      }
    }
  } else if (auto read = load_mapillary_metadata(*metadata_file, ids); !read) {
    return std::unexpected(std::move(read.error()));
  }

  InputSummary summary;
  std::unordered_set<std::string> seen;
  for (auto& id : ids) {
    // The set takes a copy, so the id can then be moved out. Moved-from strings still count in
    // ids.size(): 5, 7, 5 gives two panoids and a duplicate count of 3 - 2 = 1.
    if (seen.insert(id).second) summary.panoids.push_back(std::move(id));
  }
  summary.count = summary.panoids.size();
  summary.duplicate_count = ids.size() - summary.count;
  summary.sample.assign(summary.panoids.begin(),
                        summary.panoids.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(8, summary.count)));
  return summary;
}

}  // namespace garvik::core::mapillary
