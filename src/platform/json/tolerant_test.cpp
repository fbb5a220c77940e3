/*
 * Checks how read_tolerant turns ill-fitting JSON into defaults, and what it reports as present.
 * Two nested records are described by Record specializations, which give the reader their keys,
 * members and defaults. Each test parses a literal, reads it into a Whole, then checks both the
 * values and the flags that field_present looks up.
 */
#include "platform/json/tolerant.h"

#include <gtest/gtest.h>

namespace garvik::platform::json {
namespace {

struct Part {
  std::optional<std::uint64_t> count;
  std::optional<std::string> label;
};

std::uint32_t three() { return 3; }

struct Whole {
  std::string id;
  // The initializer differs from what three returns, so a 3 in the tests can only come from the
  // field's default.
  std::uint32_t level = 0;
  std::optional<Part> part;
  Part plain;
  std::optional<std::vector<Part>> parts;
  std::vector<std::string> words;
  std::optional<double> rate;
};

}  // namespace

// The unnamed namespace closes first because a specialization must stand in a namespace that
// encloses its template.
template <>
struct Record<Part> {
  static constexpr std::string_view name = "Part";
  static constexpr auto fields = std::tuple{optional("count", &Part::count), optional("label", &Part::label)};
};

template <>
struct Record<Whole> {
  static constexpr std::string_view name = "Whole";
  static constexpr auto fields = std::tuple{
      required("id", &Whole::id),          defaulted("level", &Whole::level, three),
      optional("part", &Whole::part),      required("plain", &Whole::plain),
      optional("parts", &Whole::parts),    optional("words", &Whole::words),
      optional("rate", &Whole::rate),
  };
};

namespace {

TEST(ReadTolerant, WhatDoesNotFitIsAbsentAndTheRestIsKept) {
  FieldsPresent<Whole> present{};
  const Whole whole = read_tolerant<Whole>(Value::parse(R"({"id":7,"level":"x","part":5,"plain":[1],
      "parts":[{"count":2,"label":4},"no",{"count":-1}],"words":["a",3,"c"],"rate":2,"extra":{}})"),
                                           &present);
  EXPECT_EQ(whole.id, "");
  EXPECT_EQ(whole.level, 3u);  // the field's own default
  EXPECT_FALSE(whole.part);    // an optional record that is no object
  EXPECT_FALSE(whole.plain.count);
  ASSERT_TRUE(whole.parts);
  ASSERT_EQ(whole.parts->size(), 3u);
  EXPECT_EQ((*whole.parts)[0].count, 2u);
  EXPECT_FALSE((*whole.parts)[0].label);
  EXPECT_FALSE((*whole.parts)[1].count);  // an element of another kind is a default one
  EXPECT_FALSE((*whole.parts)[2].count);  // a count never reads a negative number
  // The 3 fails the string codec and becomes an empty string, so later elements keep their index.
  EXPECT_EQ(whole.words, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(whole.rate, 2.0);

  EXPECT_FALSE(field_present(present, &Whole::id));
  EXPECT_FALSE(field_present(present, &Whole::level));
  EXPECT_FALSE(field_present(present, &Whole::part));
  EXPECT_FALSE(field_present(present, &Whole::plain));
  // Presence asks only whether the value is an array; the elements that fell back to defaults do
  // not clear it.
  EXPECT_TRUE(field_present(present, &Whole::parts));
  EXPECT_TRUE(field_present(present, &Whole::rate));
}

TEST(ReadTolerant, EmptyIsNotMissing) {
  FieldsPresent<Whole> present{};
  const Whole whole = read_tolerant<Whole>(Value::parse(R"({"id":"","parts":"none","words":null})"), &present);
  EXPECT_TRUE(field_present(present, &Whole::id));
  EXPECT_FALSE(whole.parts);
  EXPECT_TRUE(whole.words.empty());
  EXPECT_FALSE(field_present(present, &Whole::words));

  // The flags are reused across passes: each read writes every slot, so the true left for id above
  // cannot linger.
  for (const char* text : {"[]", "5", "null", R"("text")"}) {
    const Whole none = read_tolerant<Whole>(Value::parse(text), &present);
    EXPECT_EQ(none.level, 3u) << text;
    EXPECT_FALSE(field_present(present, &Whole::id)) << text;
  }
}

}  // namespace
}  // namespace garvik::platform::json
