#include "protocol/run_states.h"

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace garvik::protocol {
namespace {

template <class E>
std::vector<std::string> names_of() {
  return {platform::json::EnumNames<E>::names.begin(), platform::json::EnumNames<E>::names.end()};
}

template <class E, std::size_t N>
std::vector<std::string> names_of(const std::array<E, N>& values) {
  std::vector<std::string> names;
  for (E value : values) names.emplace_back(platform::json::enum_name(value));
  return names;
}

// The controller service's sets, as service-runtime/lib/states.js exports them, in their order; null without Node.js.
nlohmann::json service_states() {
#ifndef GARVIK_NODE
  return nullptr;
#else
  const std::string command = fmt::format(
      "'{}' --input-type=module -e 'const s = await import(process.argv[1]); console.log(JSON.stringify({{"
      "job: Object.values(s.JobState), finished: s.FINISHED_JOB_STATES, task: Object.values(s.TaskState), "
      "lane: s.LANE_STATES, listed: Object.values(s.ListedWorkerState)}}))' 'file://{}'",
      GARVIK_NODE, GARVIK_SERVICE_STATES);
  std::FILE* listing = ::popen(command.c_str(), "r");
  if (listing == nullptr) return nullptr;
  std::string text;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, listing)) text.append(buffer, n);
  if (::pclose(listing) != 0) return nullptr;
  return nlohmann::json::parse(text, nullptr, false);
#endif
}

// A worker's listed state and a lane's own state share two words and nothing else: the service must not list a
// state a lane cannot report as if a lane had said it, nor the other way round.
TEST(ControllerStates, AreThoseOfTheControllerService) {
#ifndef GARVIK_NODE
  GTEST_SKIP() << "Node.js was not found";
#endif
  const nlohmann::json service = service_states();
  ASSERT_TRUE(service.is_object()) << "could not list the controller service's states";
  EXPECT_EQ(service["job"].get<std::vector<std::string>>(), names_of<ControllerJobState>());
  EXPECT_EQ(service["finished"].get<std::vector<std::string>>(), names_of(finished_controller_job_states));
  EXPECT_EQ(service["task"].get<std::vector<std::string>>(), names_of<ControllerTaskState>());
  EXPECT_EQ(service["lane"].get<std::vector<std::string>>(), names_of<LaneState>());
  EXPECT_EQ(service["listed"].get<std::vector<std::string>>(), names_of<ListedWorkerState>());
}

}  // namespace
}  // namespace garvik::protocol
