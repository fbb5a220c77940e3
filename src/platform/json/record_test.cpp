/*
 * Runs two small records, an enumeration and the single codecs through reading and writing, and
 * compares exact output and error texts. Sample and Inner declare their fields in Record tables,
 * and those tables drive the object form, the array form and both writers. The helpers turn a read
 * into either "ok" or its message, so one table can hold successes and failures. Reading from a
 * free value meets keys in sorted order and gives errors without a position; reading from text
 * meets them in document order and adds line and column.
 */
#include "platform/json/record.h"

#include <gtest/gtest.h>

namespace garvik::platform::json {
namespace {

// The values must run 0, 1, 2 without gaps, because the codec uses them as indexes into
// EnumNames<Light>::names.
enum class Light { red, amber, green };

}  // namespace

// A specialisation has to stand in a namespace that encloses its template, so the unnamed
// namespace is closed here and reopened below.
template <>
struct EnumNames<Light> {
  // The codec's error texts do not use this name, but the NamedEnum concept asks for it, and
  // without it Light would have no codec.
  static constexpr std::string_view name = "Light";
  // Same order as the enumerators: reading "green" finds it at index 2 and casts that to
  // Light::green, so swapping two names would swap their meanings.
  static constexpr std::array<std::string_view, 3> names = {"red", "amber", "green"};
};

namespace {

struct Inner {
  std::string host;
  // This 0 is not the default a reader gives: when `port` is missing, the table's make_default
  // overwrites it with 80.
  std::uint16_t port = 0;
  bool operator==(const Inner&) const = default;
};

// Declared order deliberately differs from key order: zeta sorts last but is declared first.
struct Sample {
  // Member order matters to the tests, which fill Sample by position in braces.
  std::string zeta;
  std::uint8_t level = 0;
  std::string mode;
  std::optional<std::uint32_t> limit;
  Inner inner;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::string secret;
  bool operator==(const Sample&) const = default;
};

}  // namespace

// Having this table makes Inner a record, so the `inner` field of Sample is read and written
// through the record codec, in object or array form.
template <>
struct Record<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{
      required("host", &Inner::host),
      defaulted("port", &Inner::port, [] { return std::uint16_t{80}; }),
  };
};

template <>
struct Record<Sample> {
  static constexpr std::string_view name = "Sample";
  // The order here fixes three things: the order of keys in written text, the element number in
  // the array form, and which missing required key is reported first. `limit`, element 3, has no
  // default, so an array needs at least five elements even though `mode` before it has one.
  static constexpr auto fields = std::tuple{
      required("zeta", &Sample::zeta),
      required("level", &Sample::level),
      defaulted("mode", &Sample::mode, [] { return std::string("auto"); }),
      optional("limit", &Sample::limit),
      required("inner", &Sample::inner),
      defaulted("tags", &Sample::tags, [] { return std::vector<std::string>{}; }).omit_when_empty(),
      optional_defaulted("note", &Sample::note).omit_when_absent(),
      defaulted("secret", &Sample::secret, [] { return std::string(); }).never_written(),
  };
};

namespace {

Value parse(std::string_view text) { return Value::parse(text); }

std::string value_error(std::string_view text) {
  auto r = read<Sample>(parse(text));
  return r ? "ok" : r.error().message();
}

// Unlike value_error, this also fails on anything but blanks after the record, since read_text
// ends with finish.
std::string text_error(std::string_view text) {
  auto r = read_text<Sample>(text);
  return r ? "ok" : r.error().message();
}

// Takes the codec itself rather than a member type, so that U64 and Usize, which both read
// std::uint64_t, can be told apart by their error texts.
template <class C>
std::string codec_error(std::string_view text) {
  Value v = parse(text);
  auto r = C::read(View(v));
  return r ? "ok" : r.error().message();
}

TEST(FieldKinds, AcceptAndRefuseWithExactTexts) {
  struct Case {
    // Points at one instance of codec_error, so a row chooses its codec without a test of its own.
    std::string (*read)(std::string_view);
    std::string_view json, error;
  } cases[] = {
      {codec_error<U8>, "255", "ok"},
      {codec_error<U8>, "256", "invalid value: integer `256`, expected u8"},
      {codec_error<U8>, "-1", "invalid value: integer `-1`, expected u8"},
      {codec_error<U8>, "3.0", "invalid type: floating point `3.0`, expected u8"},
      {codec_error<U8>, "\"3\"", "invalid type: string \"3\", expected u8"},
      {codec_error<U16>, "65536", "invalid value: integer `65536`, expected u16"},
      {codec_error<U32>, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {codec_error<U64>, "18446744073709551615", "ok"},
      {codec_error<U64>, "1e3", "invalid type: floating point `1000.0`, expected u64"},
      {codec_error<Usize>, "-5", "invalid value: integer `-5`, expected usize"},
      {codec_error<I64>, "-9223372036854775808", "ok"},
      {codec_error<I64>, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {codec_error<Codec<bool>>, "1", "invalid type: integer `1`, expected a boolean"},
      {codec_error<Codec<bool>>, "\"true\"", "invalid type: string \"true\", expected a boolean"},
      {codec_error<Codec<std::string>>, "null", "invalid type: null, expected a string"},
      {codec_error<Codec<std::string>>, "{}", "invalid type: map, expected a string"},
      {codec_error<Codec<std::string>>, "[]", "invalid type: sequence, expected a string"},
      {codec_error<Codec<std::string>>, "false", "invalid type: boolean `false`, expected a string"},
      {codec_error<Codec<double>>, "3", "ok"},
      {codec_error<Codec<double>>, "\"x\"", "invalid type: string \"x\", expected f64"},
      {codec_error<Codec<std::vector<std::string>>>, "null", "invalid type: null, expected a sequence"},
      {codec_error<Codec<std::vector<std::string>>>, "[\"a\",1]", "invalid type: integer `1`, expected a string"},
      {codec_error<Codec<std::optional<std::string>>>, "null", "ok"},
      {codec_error<Codec<std::array<double, 4>>>, "[1,2,3.5,-4]", "ok"},
      {codec_error<Codec<std::array<double, 4>>>, "[1,2,3]", "invalid length 3, expected an array of length 4"},
      {codec_error<Codec<std::array<double, 4>>>, "[1,2,3,4,5]", "invalid length 5, expected fewer elements in array"},
      {codec_error<Codec<std::array<double, 4>>>, "[1,\"a\"]", "invalid type: string \"a\", expected f64"},
      {codec_error<Codec<std::array<double, 4>>>, "\"x\"", "invalid type: string \"x\", expected an array of length 4"},
      {codec_error<Codec<std::map<std::string, std::uint64_t>>>, R"({"b":1,"a":0})", "ok"},
      {codec_error<Codec<std::map<std::string, std::uint64_t>>>, R"({"a":-1})", "invalid value: integer `-1`, expected u64"},
      {codec_error<Codec<std::map<std::string, std::uint64_t>>>, "[]", "invalid type: sequence, expected a map"},
      {codec_error<Codec<std::map<std::string, std::uint64_t>>>, "null", "invalid type: null, expected a map"},
      {codec_error<Codec<std::string>>, R"(1e300)", "invalid type: floating point `1e300`, expected a string"},
      {codec_error<Codec<std::string>>, R"(["a\"b\\\n\u001f"])", "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.error) << c.json;

  Value text = "a\"b\\\n\x1f";
  EXPECT_EQ(View(text).describe(), R"(string "a\"b\\\n\u{1f}")");
}

// Entries are read first and absent fields looked for afterwards, which is why a wrong kind wins
// over a missing key. `Level` does not match `level` and is skipped like `extra`, so its wrong
// kind does no harm.
TEST(RecordReading, ObjectFormRulesAndErrorOrder) {
  struct Case {
    std::string_view json, error;
  } cases[] = {
      {R"({"zeta":"z","level":1,"inner":{"host":"h"}})", "ok"},
      {R"({"zeta":"z","level":1,"inner":{"host":"h"},"extra":{"bad":[]},"Level":"x"})", "ok"},
      // two required keys missing: the first in declared order, not in key order
      {R"({"inner":{"host":"h"}})", "missing field `zeta`"},
      // a wrong kind is reported before a missing key
      {R"({"level":"x"})", "invalid type: string \"x\", expected u8"},
      // among wrong kinds, the key that sorts first
      {R"({"zeta":5,"level":"x","inner":{"host":"h"}})", "invalid type: string \"x\", expected u8"},
      // nested errors pass up unchanged
      {R"({"zeta":"z","level":1,"inner":{}})", "missing field `host`"},
      {R"({"zeta":"z","level":1,"inner":null})", "invalid type: null, expected struct Inner"},
      // a default field given null fails; an optional one is absent
      {R"({"zeta":"z","level":1,"inner":{"host":"h"},"mode":null})", "invalid type: null, expected a string"},
      {R"({"zeta":"z","level":1,"inner":{"host":"h"},"limit":null,"note":null})", "ok"},
      {R"("zeta")", "invalid type: string \"zeta\", expected struct Sample"},
      {R"(7)", "invalid type: integer `7`, expected struct Sample"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.json), c.error) << c.json;

  auto r = read<Sample>(parse(R"({"zeta":"z","level":1,"inner":{"host":"h"}})"));
  ASSERT_TRUE(r);
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(*r, (Sample{"z", 1, "auto", std::nullopt, Inner{"h", 80}, {}, std::nullopt, ""}));
}

// For `["z",1]` the reader takes elements 0 and 1, fills `mode` with its default and stops at
// `limit`, so the length reported is 3, the index of the field that failed, and not the array's
// size of 2. With too many elements the real size is reported.
TEST(RecordReading, ArrayFormRules) {
  struct Case {
    std::string_view json, error;
  } cases[] = {
      {R"(["z",1,"m",null,["h",1],["t"],"n","s"])", "ok"},
      {R"(["z",1,"m",null,["h"]])", "ok"},  // trailing defaulted fields may be left off
      {R"(["z",1,"m",null,["h"],[],null,"s",9])", "invalid length 9, expected fewer elements in array"},
      {R"(["z",1])", "invalid length 3, expected struct Sample with 8 elements"},  // optional needs its element
      {R"([])", "invalid length 0, expected struct Sample with 8 elements"},
      {R"(["z",1,"m",null,[]])", "invalid length 0, expected struct Inner with 2 elements"},
      {R"(["z",256])", "invalid value: integer `256`, expected u8"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.json), c.error) << c.json;
}

// A node keeps repeated keys, so the second `zeta` is caught and reported where its value starts,
// at column 8. A missing field is reported at the object's closing brace. The last row fails while
// the tree is being built, before a single field is read.
TEST(RecordReading, TextFormKeepsDocumentOrderRepeatsAndPositions) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"{\"zeta\":\"z\",\"level\":1,\"inner\":{\"host\":\"h\"}}", "ok"},
      {"{\"zeta\":\"z\",\n\"zeta\":\"y\"}", "duplicate field `zeta` at line 2 column 8"},
      // document order: the wrong zeta comes first in the text
      {"{\"zeta\":5,\"level\":\"x\"}", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"{\n  \"zeta\": \"z\"\n}", "missing field `level` at line 3 column 1"},
      {"[\"z\",1,\"m\",null,[\"h\"],[],null,\"s\", 9]", "trailing characters at line 1 column 36"},
      {"[\"z\"]", "invalid length 1, expected struct Sample with 8 elements at line 1 column 5"},
      {"{\"zeta\":\"z\",\"level\":1,\"inner\":{\"host\":\"h\"}} {", "trailing characters at line 1 column 45"},
      {"{\"zeta\":", "EOF while parsing a value at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.error) << c.text;

  // A free value keeps only the last of repeated keys.
  EXPECT_EQ(value_error(R"({"zeta":1,"zeta":"z","level":1,"inner":{"host":"h"}})"), "ok");
}

TEST(RecordWriting, ValueSortsKeysAndTextKeepsDeclaredOrder) {
  // `limit` and `note` are both absent, but only `note` is declared omit_when_absent, so `limit`
  // is written as null. The empty `tags` and the secret are left out.
  Sample s{"z\"1", 7, "m", std::nullopt, Inner{"h", 8080}, {}, std::nullopt, "hidden"};
  EXPECT_EQ(write_compact(to_value(s)),
            R"({"inner":{"host":"h","port":8080},"level":7,"limit":null,"mode":"m","zeta":"z\"1"})");
  EXPECT_EQ(write_compact(s), R"({"zeta":"z\"1","level":7,"mode":"m","limit":null,"inner":{"host":"h","port":8080}})");
  // Filling these brings the omitted keys into the output, so the round trip below covers them
  // too.
  s.tags = {"a"};
  s.note = "n";
  s.limit = 3;
  EXPECT_EQ(write_pretty(s),
            "{\n"
            "  \"zeta\": \"z\\\"1\",\n"
            "  \"level\": 7,\n"
            "  \"mode\": \"m\",\n"
            "  \"limit\": 3,\n"
            "  \"inner\": {\n"
            "    \"host\": \"h\",\n"
            "    \"port\": 8080\n"
            "  },\n"
            "  \"tags\": [\n"
            "    \"a\"\n"
            "  ],\n"
            "  \"note\": \"n\"\n"
            "}");
  // What the writers put out reads back equal, except the never-written secret.
  auto back = read_text<Sample>(write_pretty(s));
  ASSERT_TRUE(back);
  // Reading back gives the secret its default, an empty string, so the original is cleared to
  // match.
  s.secret.clear();
  EXPECT_EQ(*back, s);
}

TEST(RecordWriting, MapsListKeysInByteOrderInEveryForm) {
  using Counts = std::map<std::string, std::uint64_t>;
  // Given out of order on purpose; capital letters come before small ones in byte order, so "Z"
  // leads.
  Counts counts{{"unprocessed", 0}, {"low-confidence-gap", 2}, {"Z", 1}};
  Writer compact(Layout::compact);
  Codec<Counts>::write(compact, counts);
  EXPECT_EQ(compact.take(), R"({"Z":1,"low-confidence-gap":2,"unprocessed":0})");
  Writer pretty(Layout::pretty);
  // An empty map stays on one line even in the pretty layout.
  Codec<Counts>::write(pretty, Counts{});
  EXPECT_EQ(pretty.take(), "{}");
  EXPECT_EQ(write_compact(Codec<Counts>::to_value(counts)), R"({"Z":1,"low-confidence-gap":2,"unprocessed":0})");
  // From text a repeated key keeps its last value, as it does in a free value.
  auto read_back = read_text<Counts>(R"({"a":1,"a":2})");
  ASSERT_TRUE(read_back);
  // Maps differ from records here: a key repeated in text replaces the earlier entry, where a
  // record would fail with a duplicate field error.
  EXPECT_EQ(*read_back, (Counts{{"a", 2}}));
}

TEST(RecordFields, IndexIsExactAndCaseSensitive) {
  // The index follows the declaration, so `zeta` is 0 although it sorts last.
  EXPECT_EQ(field_index<Sample>("zeta"), 0u);
  EXPECT_EQ(field_index<Sample>("secret"), 7u);
  EXPECT_EQ(field_index<Sample>("Zeta"), std::nullopt);
  EXPECT_EQ(field_count<Sample>, 8u);
}

TEST(EnumCodec, ReadsAndWritesTheTextsOfItsValuesOnly) {
  EXPECT_EQ(read<Light>(Value("amber")), Light::amber);
  EXPECT_EQ(Codec<std::vector<Light>>::to_value({Light::green, Light::red}), Value::parse(R"(["green","red"])"));
  // The list of known names is gathered while searching, so it is complete once all of them have
  // failed to match.
  EXPECT_EQ(read<Light>(Value("Amber")).error().message(),
            "unknown variant `Amber`, expected one of `red`, `amber`, `green`");
  EXPECT_EQ(read<Light>(Value(1)).error().message(), "invalid type: integer `1`, expected variant identifier");
  // Text adds the position of the value's last character, here the closing quote at column 6.
  EXPECT_EQ(read_text<Light>(R"("blue")").error().message(),
            "unknown variant `blue`, expected one of `red`, `amber`, `green` at line 1 column 6");
}

}  // namespace
}  // namespace garvik::platform::json
