#pragma once
// Engine: the download engine of one program. It owns the providers (by name; Street View and Mapillary alike),
// the limits every job shares (tile requests, encodings, pixel memory) and runs jobs and input reads through the
// provider a configuration names. A program makes one engine and keeps it until every job has ended; its methods
// are safe to call from any thread.

#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "core/download_job.h"
#include "core/engine_limits.h"
#include "core/job_config.h"
#include "core/job_preview.h"
#include "core/provider.h"
#include "platform/error/error.h"
#include "platform/process/environment.h"

namespace garvik::core {

// A provider list from single providers: `Engine engine(provider_list(streetview_provider()));`.
template <class... Providers>
std::vector<std::unique_ptr<const Provider>> provider_list(Providers... providers) {
  std::vector<std::unique_ptr<const Provider>> list;
  (list.push_back(std::move(providers)), ...);
  return list;
}

class Engine {
 public:
  // The limits are read from `environment` now, once.
  explicit Engine(std::vector<std::unique_ptr<const Provider>> providers,
                  const platform::process::Environment& environment = platform::process::process_environment());
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The provider of that name, or "不支持的数据来源：{name}".
  std::expected<const Provider*, Error> provider(std::string_view name) const;

  // The configuration's inputs, read by its provider.
  std::expected<InputSummary, Error> load_inputs(const JobConfig& config) const;

  // Whether a job of the configuration may start: a known source size mode and provider, and the provider's own
  // checks.
  std::expected<void, Error> validate_source(const JobConfig& config,
                                             const platform::process::Environment& environment) const;

  // Runs the whole job on the calling thread; returns when the final state is set.
  void run_job(DownloadJobInputs inputs) const;

  EngineLimits& limits() const { return *limits_; }

 private:
  std::vector<std::unique_ptr<const Provider>> providers_;
  std::unique_ptr<EngineLimits> limits_;
};

}  // namespace garvik::core
