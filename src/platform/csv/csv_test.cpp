/*
 * Runs the reader, the writer and the unsigned cell rules on short texts. read_all() turns a whole
 * reading into one list of rows, with the header first and each error as a one-field row in its
 * place, so that a single comparison covers both the records and the failures.
 */
#include "platform/csv/csv.h"

#include <gtest/gtest.h>

namespace garvik::platform::csv {
namespace {

std::vector<std::vector<std::string>> read_all(std::string_view text, Options options = {}) {
  Reader reader(text, options);
  std::vector<std::vector<std::string>> out;
  auto headers = reader.headers();
  // headers() is empty when the options say there is no header, and then no row is added for it.
  if (headers && !headers->empty()) out.push_back(*headers);
  Row row;
  while (true) {
    auto more = reader.next(row);
    if (!more) {
      out.push_back({"error: " + more.error().message()});
      // Goes on after an error, because next() has already moved past the refused record.
      continue;
    }
    if (!*more) break;
    out.push_back(row.fields);
  }
  return out;
}

using Rows = std::vector<std::vector<std::string>>;

TEST(CsvReader, QuotingLineEndsAndBlankLines) {
  EXPECT_EQ(read_all("a,b\r\n\"x,1\",\"say \"\"hi\"\"\"\n\n\"multi\nline\",\r\nlast,\"\""),
            (Rows{{"a", "b"}, {"x,1", "say \"hi\""}, {"multi\nline", ""}, {"last", ""}}));
  // A quote inside an unquoted field is literal; text after a closing quote is kept.
  EXPECT_EQ(read_all("a,b\nab\"c,\"q\"r\n", {.has_headers = false}), (Rows{{"a", "b"}, {"ab\"c", "qr"}}));
  // The lone comma is a record of two empty fields, not a blank line; flexible is needed since the
  // header has one field.
  EXPECT_EQ(read_all("h\n,\n", {.flexible = true}), (Rows{{"h"}, {"", ""}}));
  EXPECT_EQ(read_all(""), Rows{});
}

TEST(CsvReader, StrictFieldCountAndUtf8ErrorsLetReadingGoOn) {
  // The records start at bytes 0, 4, 8 and 14. The blank line gives no row, and the last record is
  // read without a line end.
  std::string text = "a,b\n1,2\n1,2,3\n\"\xff\",x\n\n4,5";
  EXPECT_EQ(read_all(text),
            (Rows{{"a", "b"},
                  {"1", "2"},
                  {"error: CSV error: record 2 (line: 3, byte: 8): found record with 3 fields, but the previous record "
                   "has 2 fields"},
                  {"error: CSV parse error: record 3 (line 4, field: 0, byte: 14): invalid utf-8 sequence at index 0 "
                   "of the field"},
                  {"4", "5"}}));
  // Row 0 is the header, so row 2 is the record with three fields that the strict reader refuses.
  EXPECT_EQ(read_all(text, {.flexible = true})[2], (std::vector<std::string>{"1", "2", "3"}));
}

TEST(CsvReader, TrimStripsHeadersAndFields) {
  EXPECT_EQ(read_all(" id , n \n abc ,\xe3\x80\x80x\n", {.trim = true}), (Rows{{"id", "n"}, {"abc", "x"}}));
}

TEST(CsvWriter, QuotesOnlyWhenNeeded) {
  std::string out;
  append_record(out, std::vector<std::string>{"plain", "a,b", "say \"x\"", "line\nbreak", "cr\r", "", "é"});
  append_record(out, std::vector<std::string>{""});
  EXPECT_EQ(out, "plain,\"a,b\",\"say \"\"x\"\"\",\"line\nbreak\",\"cr\r\",,é\n\"\"\n");
  // The first record has seven fields and the second has one, so reading them back needs flexible.
  EXPECT_EQ(read_all(out, {.has_headers = false, .flexible = true}),
            (Rows{{"plain", "a,b", "say \"x\"", "line\nbreak", "cr\r", "", "é"}, {""}}));
}

TEST(CsvNumbers, UnsignedCellRules) {
  // result holds either the number as text or the error message, so one table covers both
  // outcomes.
  struct Case {
    std::string_view text;
    std::string result;
  } cases[] = {
      {"5", "5"},
      {"+5", "5"},
      {"0x1F", "31"},
      {"4294967295", "4294967295"},
      {"4294967296", "number too large to fit in target type"},
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {" 1", "invalid digit found in string"},
      {"1.0", "invalid digit found in string"},
      {"0x", "cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    // The limit is the largest 32-bit value, so 4294967296 is the first number refused.
    auto r = parse_unsigned(c.text, 4294967295u);
    EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.result) << c.text;
  }
}

}  // namespace
}  // namespace garvik::platform::csv
