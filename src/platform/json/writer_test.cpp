/*
 * Pins the exact text that doubles, strings and whole values turn into. Doubles and strings are
 * checked through their own functions, layouts through the compact and pretty entry points, and
 * non-finite doubles by driving a Writer directly. Texts are compared byte for byte, so a change
 * in spacing, key order or number form fails here.
 */
#include "platform/json/writer.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

namespace garvik::platform::json {
namespace {

TEST(FormatDouble, ShortestRoundTripWithWholeNumbersKeepingPointZero) {
  struct Case {
    double in;
    std::string_view out;
  } cases[] = {
      {0.1 + 0.2, "0.30000000000000004"},
      {3.0, "3.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e300, "1e300"},
      {1e-7, "1e-7"},
      {-2.5e-300, "-2.5e-300"},
      {123456.0, "123456.0"},
      {116.391, "116.391"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.in), c.out);
    // Parsing back shows that no digit was lost, but -0.0 equals 0.0 in this comparison, so only
    // the text check above guards the sign of zero.
    EXPECT_EQ(std::strtod(std::string(c.out).c_str(), nullptr), c.in) << c.out;
  }
}

TEST(WriteString, EscapesOnlyQuoteBackslashAndControls) {
  std::string out;
  // The literal is split after \x1f because a hex escape takes in every hex digit that follows and
  // would swallow the e.
  append_quoted(out, "a\"b\\c\nd\x1f" "e\b\t\f\r\x01/\x7f\xc3\xa9");
  EXPECT_EQ(out, R"("a\"b\\c\nd\u001fe\b\t\f\r\u0001/)" "\x7f\xc3\xa9\"");
}

TEST(WriteValue, CompactAndPrettyLayouts) {
  // The keys go in as b, a, c, d and are expected back in sorted order.
  Value v = Value::parse(R"({"b":[1,-2,3.5,null,true],"a":{},"c":[],"d":{"x":"y","e":[{}]}})");
  EXPECT_EQ(write_compact(v), R"({"a":{},"b":[1,-2,3.5,null,true],"c":[],"d":{"e":[{}],"x":"y"}})");
  EXPECT_EQ(write_pretty(v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    -2,\n"
            "    3.5,\n"
            "    null,\n"
            "    true\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"e\": [\n"
            "      {}\n"
            "    ],\n"
            "    \"x\": \"y\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_pretty(Value::object()), "{}");
  EXPECT_EQ(write_pretty(Value(2.0)), "2.0");
}

TEST(WriteValue, NonFiniteFloatsBecomeNull) {
  Writer w(Layout::compact);
  w.begin_array();
  w.floating(std::nan(""));
  w.floating(std::numeric_limits<double>::infinity());
  w.floating(-std::numeric_limits<double>::infinity());
  w.end_array();
  EXPECT_EQ(w.text(), "[null,null,null]");
}

TEST(WriteValue, IntegerKindsKeepTheirSign) {
  // The unsigned maximum would print as -1 if it passed through a signed 64-bit integer.
  Value v = Value::array({std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min()});
  EXPECT_EQ(write_compact(v), "[18446744073709551615,-9223372036854775808]");
}

}  // namespace
}  // namespace garvik::platform::json
