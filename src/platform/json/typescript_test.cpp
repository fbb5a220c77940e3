#include "platform/json/typescript.h"

#include <gtest/gtest.h>

namespace garvik::platform::json {
namespace {

enum class Light { red, green };

struct Inner {
  std::string name;
  Light light = Light::red;
};

struct Outer {
  std::uint32_t count = 0;
  double rate = 0;
  std::optional<Inner> inner;
  std::vector<Inner> inners;
  std::vector<std::optional<std::uint64_t>> gaps;
  std::map<std::string, std::uint64_t> by_kind;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::string secret;
  Value extra;
  bool done = false;
};

}  // namespace

template <>
struct EnumNames<Light> {
  static constexpr std::string_view name = "Light";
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

namespace {

TEST(TypeScriptWriter, NestedRecordsComeFirstOnceAndFieldsFollowWhatTheWritersEmit) {
  TypeScriptWriter writer;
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
