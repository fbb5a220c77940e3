/*
 * Turns JSON argument objects into a local struct through read_args and checks what lands in its
 * members. The struct has a member for optional, flag, list and required argument kinds, and its
 * Record specialization ties JSON keys to those members. One test feeds values that fit and values
 * that do not; the other provokes failures of the required fields and compares the error text.
 */
#include "commands/arguments.h"

#include <gtest/gtest.h>

namespace garvik::commands {
namespace {

struct Sample {
  std::optional<std::string> text;
  std::optional<std::uint16_t> port;
  std::optional<std::uint64_t> count;
  bool flag = false;
  std::vector<std::string> list;
  std::uint16_t required_port = 0;
  std::string required_text;
};

}  // namespace
}  // namespace garvik::commands

// Sits outside garvik::commands because a specialization must be declared in a namespace that
// encloses the template. It also has to precede the first read_args<Sample>.
template <>
struct garvik::platform::json::Record<garvik::commands::Sample> {
  using T = garvik::commands::Sample;
  static constexpr std::string_view name = "Sample";
  // The order matters to the tests below: controllerPort stands before name, so it is the one
  // reported when both are unusable.
  static constexpr auto fields = std::tuple{
      commands::field<commands::arg::OptionalText>("text", &T::text),
      commands::field<commands::arg::OptionalPort>("port", &T::port),
      commands::field<commands::arg::OptionalCount>("count", &T::count),
      commands::field<commands::arg::Flag>("flag", &T::flag),
      commands::field<commands::arg::TextList>("list", &T::list),
      commands::field<commands::arg::Port>("controllerPort", &T::required_port),
      commands::field<commands::arg::Text>("name", &T::required_text),
  };
};

namespace garvik::commands {
namespace {

TEST(Arguments, OptionalKindsNeverFailAndWhatDoesNotFitCountsAsAbsent) {
  // Zero and the empty string satisfy the required fields, since those need a value of the right
  // type, not a non-empty one. The list keeps its two strings and drops 1 and null.
  auto fit = read_args<Sample>({{"text", "a"}, {"port", 5}, {"count", 7}, {"flag", true},
                                {"list", {"x", 1, "y", nullptr}}, {"controllerPort", 0}, {"name", ""}});
  ASSERT_TRUE(fit) << fit.error().message();
  EXPECT_EQ(fit->text, "a");
  EXPECT_EQ(fit->port, 5);
  EXPECT_EQ(fit->count, 7u);
  EXPECT_TRUE(fit->flag);
  EXPECT_EQ(fit->list, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(fit->required_port, 0);

  // 65536 is one past the 16-bit maximum, while 65535 still fits the required port. The string
  // "true" is not a boolean, and a bare "x" is not taken as a one-element list.
  auto unfit = read_args<Sample>({{"text", 5}, {"port", 65536}, {"count", -1}, {"flag", "true"}, {"list", "x"},
                                  {"controllerPort", 65535}, {"name", "n"}});
  ASSERT_TRUE(unfit) << unfit.error().message();
  EXPECT_EQ(unfit->text, std::nullopt);
  EXPECT_EQ(unfit->port, std::nullopt);
  EXPECT_EQ(unfit->count, std::nullopt);
  EXPECT_FALSE(unfit->flag);
  EXPECT_TRUE(unfit->list.empty());
  EXPECT_EQ(unfit->required_port, 65535);
}

TEST(Arguments, TheFirstRequiredFieldInDeclaredOrderThatDoesNotFitNamesItsKey) {
  // Null and an array hold no keys, so the first required field is reported. 80 fits the port and
  // leaves name to blame; 80.0 is a floating-point value, not an integer, so the port fails before
  // name is reached.
  const std::pair<platform::json::Value, std::string> cases[] = {
      {nullptr, "缺少参数: controllerPort"},
      {platform::json::Value::array({1, "n"}), "缺少参数: controllerPort"},
      {{{"name", 5}, {"controllerPort", 80}}, "缺少参数: name"},
      {{{"name", 5}, {"controllerPort", 80.0}}, "缺少参数: controllerPort"},
  };
  for (const auto& [args, error] : cases) {
    auto read = read_args<Sample>(args);
    ASSERT_FALSE(read) << args.dump();
    EXPECT_EQ(read.error().message(), error) << args.dump();
  }
}

}  // namespace
}  // namespace garvik::commands
