/*
 * Binds the generic JSON record functions to JobConfig, so that callers need not instantiate those
 * templates themselves, and prepares a configuration for storage.
 */
#include "core/job_config.h"

#include "platform/http/url.h"

namespace garvik::core {

JobConfig default_job_config() { return JobConfig{}; }
std::string default_provider() { return "google"; }
std::string default_source_size_mode() { return "manual"; }

std::optional<std::size_t> job_config_field_index(std::string_view key) { return json::field_index<JobConfig>(key); }

std::expected<JobConfig, Error> read_job_config_text(json::TextReader& reader) {
  return json::read_text<JobConfig>(reader);
}

void write_job_config_text(const JobConfig& config, json::Writer& writer) { json::write(writer, config); }

// Works on its own copy, so the caller's configuration keeps the full proxy URL; an absent proxy
// stays absent.
JobConfig job_config_for_storage(JobConfig config) {
  if (config.proxy_url) config.proxy_url = platform::http::strip_userinfo(*config.proxy_url);
  return config;
}

}  // namespace garvik::core
