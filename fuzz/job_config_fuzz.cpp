// Arbitrary bytes into the job configuration readers. A configuration that reads must write to text and to a
// value that both read back to the same configuration, without its access token.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/job_config.h"

namespace json = garvik::platform::json;
using garvik::core::JobConfig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json::TextReader reader(text);
  auto config = garvik::core::read_job_config_text(reader);
  if (auto value = json::parse_value(text)) (void)garvik::core::json::read<JobConfig>(*value);
  if (!config) return 0;

  JobConfig expected = *config;
  expected.mapillary.access_token.clear();
  json::Writer writer(json::Layout::pretty);
  garvik::core::write_job_config_text(*config, writer);
  json::TextReader back(writer.text());
  auto from_text = garvik::core::read_job_config_text(back);
  auto from_value = garvik::core::json::read<JobConfig>(garvik::core::json::to_value(*config));
  if (!from_text || !from_value) std::abort();
  // NaN never reads from JSON text, so plain equality holds.
  if (!(*from_text == expected) || !(*from_value == expected)) std::abort();
  return 0;
}
