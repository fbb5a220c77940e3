#pragma once
// FailedRetryEntry: one failed item of failed_retries.json, which holds a JSON array of them.

#include <cstdint>
#include <string>

#include "platform/json/record.h"

namespace garvik::core {

struct FailedRetryEntry {
  std::string provider = "google";
  std::string panoid;
  std::string category;  // the failure category word, else the status word
  std::string stage;
  std::string message;
  std::uint32_t attempts = 0;

  bool operator==(const FailedRetryEntry&) const = default;
};

}  // namespace garvik::core

template <>
struct garvik::platform::json::Record<garvik::core::FailedRetryEntry> {
  using E = garvik::core::FailedRetryEntry;
  static constexpr std::string_view name = "FailedRetryEntry";
  static constexpr auto fields = std::tuple{
      defaulted("provider", &E::provider, [] { return std::string("google"); }),
      required("panoid", &E::panoid),
      required("category", &E::category),
      required("stage", &E::stage),
      required("message", &E::message),
      required("attempts", &E::attempts),
  };
};
