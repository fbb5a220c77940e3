#include "core/engine.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/job_preview_builder.h"
#include "platform/process/heap.h"

namespace garvik::core {

Engine::Engine(std::vector<std::unique_ptr<const Provider>> providers,
               const platform::process::Environment& environment)
    : providers_(std::move(providers)), limits_(std::make_unique<EngineLimits>(environment)) {
  // A program runs job after job in one process; without this its resident size grows a few MiB with each.
  platform::process::limit_heap_retention(std::clamp<std::size_t>(available_processors().value_or(2), 2, 16));
}

std::expected<const Provider*, Error> Engine::provider(std::string_view name) const {
  for (const auto& provider : providers_) {
    if (provider->name() == name) return provider.get();
  }
  return std::unexpected(Error(fmt::format("不支持的数据来源：{}", name)));
}

std::expected<InputSummary, Error> Engine::load_inputs(const JobConfig& config) const {
  auto source = provider(config.provider);
  if (!source) return std::unexpected(std::move(source.error()));
  return (*source)->load_inputs(config);
}

std::expected<void, Error> Engine::validate_source(const JobConfig& config,
                                                   const platform::process::Environment& environment) const {
  if (auto settled = check_job_settings(config); !settled) return settled;
  auto source = provider(config.provider);
  if (!source) return std::unexpected(std::move(source.error()));
  return (*source)->validate(config, environment);
}

void Engine::run_job(DownloadJobInputs inputs) const {
  run_download_job(*this, std::move(inputs));
  // Everything the job allocated is gone by now; what the heap kept of it goes back to the system.
  platform::process::release_free_heap();
}

}  // namespace garvik::core
