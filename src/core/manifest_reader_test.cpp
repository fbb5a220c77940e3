#include "core/manifest_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <functional>

#include "core/holder_hashes.h"
#include "core/manifest_row.h"
#include "core/recorded_rows.h"
#include "core/name_claims.h"
#include "core/naming.h"
#include "core/testing/manifest_fixture.h"
#include "platform/text/utf8.h"

namespace garvik::core {
namespace {

using nlohmann::json;
using testing::bytes_of;
using testing::from_hex;
using testing::load_fixture;
using testing::manifest_of;

std::string to_hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

using Triple = std::vector<std::string>;

std::vector<Triple> rows_read(std::string_view bytes) {
  ManifestReader reader(bytes);
  const auto& header = reader.header();
  auto column = [&](std::string_view name) {
    return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  const std::size_t panoid = column("panoid"), status = column("status"), filename = column("filename");
  std::vector<Triple> rows;
  platform::csv::Row row;
  while (reader.next(row)) {
    auto cell = [&](std::size_t i) { return i < row.fields.size() ? row.fields[i] : std::string(); };
    rows.push_back({cell(panoid), cell(status), cell(filename)});
  }
  return rows;
}

// What the engine's merge makes of a file whose first record is not the manifest's own header: that header, then
// each row it can read, by column name. Null when the header is the manifest's own, or damaged.
json rewritten_under_own_header(std::string_view bytes) {
  std::string own;
  write_manifest_header(own);
  ManifestReader reader(bytes);
  std::string joined;
  for (const auto& name : reader.header()) joined += (joined.empty() ? "" : ",") + name;
  if (reader.header_damaged() || joined + "\n" == own) return nullptr;
  std::string text = own;
  platform::csv::Row record;
  while (reader.next(record)) {
    if (auto row = read_manifest_row(reader.header(), record)) write_manifest_row(text, *row);
  }
  json lines = json::array();
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t end = text.find('\n', from);
    const std::string line = text.substr(from, end - from);
    lines.push_back(platform::text::is_valid_utf8(line) ? json(line) : json{{"hex", to_hex(line)}});
    from = end + 1;
  }
  return lines;
}

TEST(ManifestReader, ReadsEverySharedCaseAsTheControllerDoes) {
  const json fixture = load_fixture("manifest-reading.json");
  std::vector<json> cases(fixture.at("cases").begin(), fixture.at("cases").end());
  cases.insert(cases.end(), fixture.at("generatedCases").begin(), fixture.at("generatedCases").end());
  ASSERT_GT(cases.size(), 10u);
  for (const json& test : cases) {
    SCOPED_TRACE(test.at("name").get<std::string>());
    const std::string bytes = manifest_of(test);
    std::vector<Triple> expected;
    for (const json& row : test.at("rows")) expected.push_back({bytes_of(row[0]), bytes_of(row[1]), bytes_of(row[2])});
    EXPECT_EQ(rows_read(bytes), expected);
    const auto holders = manifest_holders(bytes);
    for (const auto& [name, holder] : test.at("holders").items()) {
      const auto found = holders.find(name);
      if (holder.is_null()) {
        EXPECT_EQ(found, holders.end()) << name;
      } else {
        ASSERT_NE(found, holders.end()) << name;
        EXPECT_EQ(found->second, holder.get<std::string>()) << name;
      }
    }
    if (test.contains("rewritten")) {
      EXPECT_EQ(rewritten_under_own_header(bytes), test.at("rewritten")) << "rewritten";
    }
  }
}

// Who holds a name is asked of a manifest's fields as read (the claims, the carry's holders), of its rows (the scan's
// present rows), of the lines a job writes (the merge's own rows) and through hashes (the carry and the scan): on
// every record each way says what the fields say, and the holders they give are the shared table's.
TEST(ManifestReader, EveryWayOfAskingWhoHoldsANameGivesTheSharedHolders) {
  const json fixture = load_fixture("manifest-reading.json");
  for (const json& test : fixture.at("cases")) {
    SCOPED_TRACE(test.at("name").get<std::string>());
    const std::string bytes = manifest_of(test);
    HolderHashes hashes(true);
    const auto pass = [&](const std::function<void(const std::string&, std::string_view)>& step) {
      ManifestReader reader(bytes);
      const auto columns = HolderColumns::of(reader.header());
      platform::csv::Row record;
      while (columns && reader.next(record)) {
        const std::string name = columns->held_name(record);
        if (!name.empty()) step(name, record.fields[columns->panoid]);
        auto row = read_manifest_row(reader.header(), record);
        if (!row) continue;  // no row to hand out or write: only its fields are asked
        EXPECT_EQ(held_file_name(row->status, row->panoid, row->filename), name) << "row";
        std::string line, status, panoid, filename;
        write_manifest_row(line, *row);
        const auto column = [&](std::string_view column, std::string& scratch) {
          return written_manifest_column(line, *manifest_row_column_index(column), scratch);
        };
        EXPECT_EQ(held_file_name(column("status", status), column("panoid", panoid), column("filename", filename)),
                  name)
            << "line";
      }
    };
    pass([&](const std::string& name, std::string_view panoid) { hashes.record(name, panoid); });
    if (hashes.needs_exact()) {
      pass([&](const std::string& name, std::string_view panoid) { hashes.record_exact(name, panoid); });
    }
    const auto fields = manifest_holders(bytes);
    for (const auto& [name, holder] : test.at("holders").items()) {
      SCOPED_TRACE(name);
      const auto found = fields.find(name);
      EXPECT_EQ(found == fields.end() ? json() : json(found->second), holder) << "fields";
      if (holder.is_null()) {
        EXPECT_EQ(hashes.holder(name, "PanoAAAAAA"), HolderHashes::Holder::none) << "hashes";
      } else {
        EXPECT_EQ(hashes.holder(name, holder.get<std::string>()), HolderHashes::Holder::this_one) << "hashes";
        EXPECT_EQ(hashes.holder(name, "PanoOther"), HolderHashes::Holder::another) << "hashes";
      }
    }
  }
}

// Everything a reader hands out, for setting one way of reading against another.
struct Reading {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> fields;
  std::vector<std::string> raws;
  std::vector<std::array<std::uint64_t, 3>> positions;
  std::uint64_t damaged = 0;
  bool header_damaged = false;
  bool operator==(const Reading&) const = default;
};

Reading read_through(ManifestReader& reader) {
  Reading out{reader.header(), {}, {}, {}, 0, reader.header_damaged()};
  platform::csv::Row row;
  std::string_view raw;
  while (reader.next(row, &raw)) {
    out.fields.push_back(row.fields);
    out.raws.emplace_back(raw);
    out.positions.push_back({row.position.record, row.position.line, row.position.byte});
  }
  out.damaged = reader.damaged();
  return out;
}

// The text handed over in slices of `slice`, each read in short pieces, as a file may give them.
Reading read_in_slices(std::string_view text, std::size_t slice) {
  std::size_t at = 0;
  ManifestReader reader(
      [&](char* into, std::size_t size) {
        const std::size_t n = std::min({size, text.size() - at, std::size_t{997}});
        std::memcpy(into, text.data() + at, n);
        at += n;
        return n;
      },
      slice);
  return read_through(reader);
}

Reading read_whole(std::string_view text) {
  ManifestReader reader(text);
  return read_through(reader);
}

// A manifest read a slice at a time reads as the whole text does, record for record, with the same positions and
// bytes: on every shared case, and on a text of several MiB whose damage, long records and line ends fall across the
// slices' edges.
TEST(ManifestReader, ReadInSlicesReadsAsTheWholeText) {
  const json fixture = load_fixture("manifest-reading.json");
  std::vector<json> cases(fixture.at("cases").begin(), fixture.at("cases").end());
  cases.insert(cases.end(), fixture.at("generatedCases").begin(), fixture.at("generatedCases").end());
  for (const json& test : cases) {
    SCOPED_TRACE(test.at("name").get<std::string>());
    const std::string bytes = manifest_of(test);
    EXPECT_EQ(read_in_slices(bytes, 4093), read_whole(bytes));
  }

  std::string large = "\xEF\xBB\xBFpanoid,status,filename\r\n";
  const std::vector<std::string> pieces = {
      "Pano%d,success,a%d.jpg\n", "Pano%d,exists,\"b,%d\"\"q\"\"\"\r\n", "Pano%d,failed,\"line\nbreak%d\"\r",
      "\n\n\r\n", "x%d,\"open%d\n", "Pano%d,success,c%d\"d.jpg\n", "Pano%d,\"closed\"tail,%d\n", "short%d,%d\n"};
  for (int i = 0; i < 120000; ++i) {
    char line[128];
    std::snprintf(line, sizeof line, pieces[static_cast<std::size_t>(i * 7 + i / 5) % pieces.size()].c_str(), i, i);
    large += line;
    // Now and then a record near the bound, over it, or a line that runs on without end.
    if (i % 90000 == 15000) large += "Long" + std::to_string(i) + ",success,\"" + std::string(max_manifest_record_bytes - 40, 'L') + "\"\n";
    if (i == 45000) large += "Over" + std::to_string(i) + ",success," + std::string(max_manifest_record_bytes, 'O') + "\n";
    if (i == 75000) large += "Open,\"" + std::string(max_manifest_record_bytes + 10, 'q') + "\nPanoAfter,success,after.jpg\n";
  }
  const Reading whole = read_whole(large);
  EXPECT_GT(whole.fields.size(), 50000u);
  EXPECT_GT(whole.damaged, 1000u);
  for (std::size_t slice : {std::size_t{4093}, std::size_t{1} << 16}) {
    SCOPED_TRACE(slice);
    EXPECT_TRUE(read_in_slices(large, slice) == whole);
  }
}

TEST(ManifestReader, GivesEachRecordItsBytesAndSkipsDamageAtLinearCost) {
  const std::string text = "panoid,status,filename\r\nA1,success,\"a,b\"\r\nx,\"open\nB1,exists,b.jpg";
  ManifestReader reader(text);
  platform::csv::Row row;
  std::string_view raw;
  ASSERT_TRUE(reader.next(row, &raw));
  EXPECT_EQ(raw, "A1,success,\"a,b\"");
  EXPECT_EQ(row.position.line, 2u);
  ASSERT_TRUE(reader.next(row, &raw));
  EXPECT_EQ(raw, "B1,exists,b.jpg");
  EXPECT_EQ(row.position.line, 4u);
  EXPECT_FALSE(reader.next(row));
  EXPECT_EQ(reader.damaged(), 1u);

  // Every line opens a quote that is never closed: each is skipped alone, and the whole stays linear.
  std::string hostile = "panoid,status,filename\n";
  for (int i = 0; i < 20000; ++i) hostile += "x,\"open\n";
  hostile += "A1,success,a.jpg\n";
  EXPECT_EQ(rows_read(hostile), (std::vector<Triple>{{"A1", "success", "a.jpg"}}));
}

TEST(NameClaimText, ReadsEverySharedClaimAndNameAsTheControllerDoes) {
  const json fixture = load_fixture("claim-reading.json");
  for (const json& test : fixture.at("claims")) {
    SCOPED_TRACE(test.at("name").get<std::string>());
    const std::string text =
        test.contains("claimHex") ? from_hex(test.at("claimHex").get<std::string>()) : test.at("claim").get<std::string>();
    const auto claim = parse_claim_text(text);
    if (test.at("reads") == "damaged") {
      EXPECT_FALSE(claim.has_value());
    } else {
      ASSERT_TRUE(claim.has_value());
      EXPECT_EQ(claim->panoid, test.at("reads").at("panoid").get<std::string>());
      EXPECT_EQ(claim->name, test.at("reads").at("name").get<std::string>());
    }
  }
  for (const json& name : fixture.at("names")) {
    // A name that is not UTF-8 is given in hex.
    const bool hex = name.contains("fileHex");
    const auto text = [&](const char* key, const char* hex_key) {
      return hex ? from_hex(name.at(hex_key).get<std::string>()) : name.at(key).get<std::string>();
    };
    SCOPED_TRACE(hex ? name.at("fileHex").get<std::string>() : name.at("file").get<std::string>());
    EXPECT_EQ(normalize_relative_path(text("file", "fileHex")), text("normalised", "normalisedHex"));
    EXPECT_EQ(claim_file_stem(text("normalised", "normalisedHex")), name.at("hash").get<std::string>());
  }
}

}  // namespace
}  // namespace garvik::core
