/*
 * Checks the TypeScript declaration writer against a handful of small records. The structs come
 * first, then the specializations that give them names and field tables, then the tests, which
 * compare returned type names and the collected text. The specializations stand outside the
 * unnamed namespace, because a template can only be specialized in a namespace that encloses it,
 * and before the tests, whose calls instantiate them. Each test makes its own writer, since the
 * order of requests on one writer decides names and conflicts.
 */
#include "platform/json/typescript.h"

#include <gtest/gtest.h>

namespace garvik::platform::json {
namespace {

enum class Light { red, green };

struct Inner {
  std::string name;
  Light light = Light::red;
};

// Nests optionals, lists, a map and a free value, so one request passes through many branches of
// the type mapping. Light is reached only through Inner.
struct Outer {
  std::uint32_t count = 0;
  double rate = 0;
  std::optional<Inner> inner;
  std::vector<Inner> inners;
  // The element type `number | null` contains a space, so the list form needs parentheses; without
  // them `number | null[]` would mean a number or a list of nulls.
  std::vector<std::optional<std::uint64_t>> gaps;
  std::map<std::string, std::uint64_t> by_kind;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::string secret;
  Value extra;
  bool done = false;
};

// Read as arguments: a kind that says whether its key is needed, as the command argument kinds do.
struct Lenient : Codec<std::string> {
  // The read form takes this flag over the field's own `required`, so a field with this codec is
  // declared with `?`.
  static constexpr bool needed = false;
};

struct Request {
  std::string name;
  std::optional<double> scale;
  std::uint32_t retries = 0;
  std::string label;
  Inner inner;
};

// With no fields the read body is empty, which selects `Record<string, never>` instead of an
// object type.
struct Empty {};

// The default for `retries`. The value 3 does not show up in a declaration; the field only becomes
// `retries?`.
std::uint32_t three() { return 3; }

// Read and written in one form (every field required and always written).
struct Pair {
  std::string a;
  std::string b;
};

}  // namespace

template <>
struct EnumNames<Light> {
  static constexpr std::string_view name = "Light";
  // The union and the full constant list give the texts in this order.
  static constexpr std::array<std::string_view, 2> names = {"red", "green"};
};

template <>
struct Record<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{required("name", &Inner::name), required("light", &Inner::light)};
};

template <>
struct Record<Outer> {
  static constexpr std::string_view name = "Outer";
  // Declared lines follow the order of this table. `note` is left out when absent, so it is
  // written as `note?: string` without null, while `inner` is always emitted and stays `inner:
  // Inner | null`. `secret` disappears from the written form only.
  static constexpr auto fields = std::tuple{
      required("count", &Outer::count),
      required("rate", &Outer::rate),
      optional("inner", &Outer::inner),
      required("inners", &Outer::inners),
      required("gaps", &Outer::gaps),
      required("byKind", &Outer::by_kind),
      optional("note", &Outer::note).omit_when_absent(),
      required("tags", &Outer::tags).omit_when_empty(),
      required("secret", &Outer::secret).never_written(),
      required("extra", &Outer::extra),
      required("done", &Outer::done),
  };
};

template <>
struct Record<Request> {
  static constexpr std::string_view name = "Request";
  // `label` is spelled out as a Field so that it can name its codec, Lenient, as the third
  // template argument.
  static constexpr auto fields = std::tuple{
      required("name", &Request::name),
      optional("scale", &Request::scale),
      defaulted("retries", &Request::retries, &three),
      Field<Request, std::string, Lenient>{"label", &Request::label},
      required("inner", &Request::inner),
  };
};

template <>
struct Record<Empty> {
  static constexpr std::string_view name = "Empty";
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Record<Pair> {
  static constexpr std::string_view name = "Pair";
  static constexpr auto fields = std::tuple{required("a", &Pair::a), required("b", &Pair::b)};
};

namespace {

// Written forms are requested first, so that each later read form can be compared with a body
// already declared. Request and Empty have no written form here and therefore keep their plain
// names.
TEST(TypeScriptWriter, ReadFormsMakeWhatMayBeMissingOptionalAndKeepOneNameWhereTheFormsAgree) {
  TypeScriptWriter writer;
  EXPECT_EQ(writer.type<Pair>(), "Pair");
  EXPECT_EQ(writer.type<Outer>(), "Outer");
  EXPECT_EQ(writer.read_type<Pair>(), "Pair");      // the same form: one interface
  EXPECT_EQ(writer.read_type<Request>(), "Request");
  // Inner was declared while Outer was being written, and its read body is identical, so no alias
  // is added.
  EXPECT_EQ(writer.read_type<Inner>(), "Inner");
  EXPECT_EQ(writer.read_type<Outer>(), "OuterInput");  // `secret` is read, never written
  EXPECT_EQ(writer.read_type<Empty>(), "Empty");
  EXPECT_EQ(writer.read_type<std::vector<std::optional<Request>>>(), "(Request | null)[]");
  EXPECT_TRUE(writer.conflicts().empty());
  const std::string& text = writer.text();
  EXPECT_NE(text.find("export type Request = {\n"
                      "  name: string;\n"
                      "  scale?: number | null;\n"
                      "  retries?: number;\n"
                      "  label?: string;\n"
                      "  inner: Inner;\n"
                      "};\n"),
            std::string::npos)
      << text;
  // Two differences from the written form show here: `rate` loses its null, and `inner` gains `?`
  // but keeps null because the read form does not unwrap optionals.
  EXPECT_NE(text.find("export type OuterInput = {\n"
                      "  count: number;\n"
                      "  rate: number;\n"
                      "  inner?: Inner | null;\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  secret: string;\n  extra: unknown;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("export type Empty = Record<string, never>;\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("export type Pair ="), std::string::npos) << text;
}

// The read form finds no written body to differ from and takes the plain name. The later written
// body lacks `secret`, so the name is recorded as a conflict and no second declaration is added.
// Inner is not listed, because its two bodies are equal.
TEST(TypeScriptWriter, AWrittenFormAskedAfterADifferentReadFormIsAConflict) {
  TypeScriptWriter writer;
  (void)writer.read_type<Outer>();
  EXPECT_EQ(writer.type<Outer>(), "Outer");
  EXPECT_EQ(writer.conflicts(), std::vector<std::string>{"Outer"});
}

TEST(TypeScriptWriter, ClosedSetsAreWrittenAsConstantsAfterTheirUnion) {
  TypeScriptWriter writer;
  constexpr std::array go{Light::green};
  // `<Light>` must be given, since the enumeration cannot be deduced from an array passed where a
  // span is expected. The first call passes no values and so lists them all; the second finds the
  // union already declared.
  writer.add_values<Light>("LIGHTS").add_values<Light>("GO", go);
  EXPECT_EQ(writer.text(),
            "export type Light = 'red' | 'green';\n"
            "\n"
            "export const LIGHTS: readonly Light[] = ['red', 'green'];\n"
            "\n"
            "export const GO: readonly Light[] = ['green'];\n");
}

TEST(TypeScriptWriter, NestedRecordsComeFirstOnceAndFieldsFollowWhatTheWritersEmit) {
  TypeScriptWriter writer;
  // Outer's body is built before its declaration is appended, which puts Light and Inner ahead of
  // it. The second call adds nothing, as Inner is already known.
  writer.add<Outer>().add<Inner>();
  EXPECT_EQ(writer.text(),
            "export type Light = 'red' | 'green';\n"
            "\n"
            "export interface Inner {\n"
            "  name: string;\n"
            "  light: Light;\n"
            "}\n"
            "\n"
            "export interface Outer {\n"
            "  count: number;\n"
            "  rate: number | null;\n"
            "  inner: Inner | null;\n"
            "  inners: Inner[];\n"
            "  gaps: (number | null)[];\n"
            "  byKind: Record<string, number>;\n"
            "  note?: string;\n"
            "  tags?: string[];\n"
            "  extra: unknown;\n"
            "  done: boolean;\n"
            "}\n");
}

}  // namespace
}  // namespace garvik::platform::json
