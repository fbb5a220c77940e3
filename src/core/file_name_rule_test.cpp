/*
 * Runs file_name_problem and the template checks over a JSON table of cases, where null means the
 * rule must accept and a string is the exact text it must give back.
 */
#include "core/file_name_rule.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs/file.h"

namespace garvik::core {
namespace {

// The cases the controller's tests read too: a drift between the two rules fails both suites.
nlohmann::json shared_cases() {
  // EXPECT lets the code go on, so an unreadable fixture file parses as "{}" and the callers' at()
  // throws: the test fails instead of passing with no cases.
  auto text = platform::fs::read_file(GARVIK_SHARED_FIXTURES "/file-names.json");
  EXPECT_TRUE(text) << (text ? "" : text.error().message());
  return nlohmann::json::parse(text.value_or("{}"));
}

TEST(FileNameRule, NamesAreJudgedAsTheControllerStoresThem) {
  for (const auto& c : shared_cases().at("names")) {
    const std::string name = c.at("name");
    SCOPED_TRACE(name);
    const auto problem = file_name_problem(name);
    if (c.at("problem").is_null()) {
      EXPECT_EQ(problem, std::nullopt);
    } else {
      EXPECT_EQ(problem, c.at("problem").get<std::string>());
    }
  }
  // JSON text must be UTF-8 itself, so a name holding the byte 0xff cannot come from the shared
  // file.
  EXPECT_EQ(file_name_problem("a\xff.jpg"), "must be UTF-8");
}

TEST(FileNameRule, TemplatesAreJudgedByTheNameTheyRender) {
  for (const auto& c : shared_cases().at("templates")) {
    const std::string name_template = c.at("template");
    SCOPED_TRACE(c.at("name").get<std::string>());
    EXPECT_EQ(sample_file_name(name_template), c.at("renders").get<std::string>());
    const auto checked = check_template_names(name_template);
    if (c.at("refused").is_null()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.at("refused").get<std::string>());
    }
  }
}

}  // namespace
}  // namespace garvik::core
