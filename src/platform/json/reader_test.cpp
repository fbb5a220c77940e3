/*
 * Pins down how JSON text becomes a node tree, a free value or a run of values, including number
 * kinds, error texts and positions. parse_node keeps key order, repeated keys and positions, while
 * parse_value sorts keys and holds one entry per key. As the two read text separately, shared
 * inputs go through both and must agree. TextReader holds its place between calls, so reads follow
 * the order of the text and finish comes last.
 */
#include "platform/json/reader.h"

#include <limits>

#include <gtest/gtest.h>

#include "platform/json/writer.h"

namespace garvik::platform::json {
namespace {

// The rows sit on both sides of the 64-bit limits: 18446744073709551615 still fits an unsigned
// integer, and one more turns floating rather than failing. An exponent makes a number floating
// even when its value is whole, as with 1e3.
TEST(ParseNode, NumbersComeInThreeKinds) {
  struct Case {
    std::string_view text;
    Kind kind;
  } cases[] = {
      {"0", Kind::unsigned_integer},
      {"18446744073709551615", Kind::unsigned_integer},
      {"18446744073709551616", Kind::floating},
      {"-9223372036854775808", Kind::negative_integer},
      {"-9223372036854775809", Kind::floating},
      {"1.0", Kind::floating},
      {"1e3", Kind::floating},
      {"-0.5E-2", Kind::floating},
  };
  for (const auto& c : cases) {
    auto node = parse_node(c.text);
    ASSERT_TRUE(node) << c.text << ": " << node.error().message();
    EXPECT_EQ(node->kind, c.kind) << c.text;
  }
  EXPECT_EQ(parse_node("18446744073709551615")->unsigned_value, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_node("-9223372036854775808")->negative_value, std::numeric_limits<std::int64_t>::min());
  // A number too small to hold becomes zero, whereas one too large, such as 1e400, is an error.
  EXPECT_EQ(parse_node("1e-400")->float_value, 0.0);
}

// Columns count from 1 and point at the offending character: in `[1 2]` the 2 stands at column 4.
// Where the text ends early, the column is the number of characters read on the last line, hence 0
// for empty text or just after a newline.
TEST(ParseNode, SyntaxErrorsCarryTheirPosition) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\n  \"a\": 1\n  \"b\": 2\n}", "expected `,` or `}` at line 3 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"-", "invalid number at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,\n2\n", "EOF while parsing a list at line 3 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"@", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto node = parse_node(c.text);
    ASSERT_FALSE(node) << c.text;
    EXPECT_EQ(node.error().message(), c.error) << c.text;
    // The free value is read by a path of its own; it must fail alike.
    auto value = parse_value(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error().message(), c.error) << c.text;
  }
}

TEST(ParseValue, ReadsWhatTheNodeTreeHolds) {
  // The repeated `k` tests the most: the node holds both entries, so to_value must drop the first
  // to match parse_value.
  for (std::string_view text : {R"({"b":[1,-2,3.5,[],{}],"a":{"x":null,"y":[true,false,"s\u00e9"]}})", "[[[0]],[1,[2]]]",
                                "  -0 ", R"({"k":1,"k":[2]})", "[18446744073709551616]"}) {
    auto node = parse_node(text);
    auto value = parse_value(text);
    ASSERT_TRUE(node && value) << text;
    EXPECT_EQ(*value, to_value(*node)) << text;
  }
}

TEST(ParseNode, StringsDecodeEscapesAndSurrogatePairs) {
  auto node = parse_node(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->text, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(parse_node("\"\xe4\xb8\xad\"")->text, "\xe4\xb8\xad");
}

TEST(ParseNode, NestingDeeperThan128IsRefused) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_node(nested(128)));
  auto deep = parse_node(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 129");
  // Missing closing brackets would make this text fail anyway; what counts is that the call
  // returns at all.
  EXPECT_FALSE(parse_node(std::string(100000, '[')));  // no stack overflow
}

TEST(ParseNode, ObjectsKeepDocumentOrderRepeatsAndPositions) {
  auto node = parse_node("{\n  \"b\": 1,\n  \"a\": [true],\n  \"b\": \"x\"\n}");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->keys, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(node->children[1].start, (Position{3, 8}));
  EXPECT_EQ(node->children[1].end, (Position{3, 13}));
  EXPECT_EQ(node->end, (Position{5, 1}));
}

TEST(ParseValue, RepeatedKeyKeepsItsLastValueAndKeysSort) {
  auto value = parse_value(R"({"z":1,"a":2,"z":{"y":[1.5,-3]}})");
  ASSERT_TRUE(value);
  EXPECT_EQ(write_compact(*value), R"({"a":2,"z":{"y":[1.5,-3]}})");
  EXPECT_TRUE((*value)["z"]["y"][0].is_number_float());
  EXPECT_TRUE((*value)["a"].is_number_unsigned());
}

TEST(TextReader, ReadsOneValueAtItsPosition) {
  TextReader reader(" [1] {\"a\":2} ");
  auto first = reader.read_node();
  auto second = reader.read_node();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->kind, Kind::array);
  EXPECT_EQ(second->keys.front(), "a");
  EXPECT_TRUE(reader.finish());
}

}  // namespace
}  // namespace garvik::platform::json
