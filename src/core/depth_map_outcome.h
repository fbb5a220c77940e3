#pragma once
// DepthMapOutcome: what became of one item's depth map. It fills the depth-map columns of the item's row.

#include <cstdint>
#include <optional>
#include <string>

namespace garvik::core {

struct DepthMapOutcome {
  std::string status;  // saved, missing, error, disabled
  std::string path;    // relative to the output folder, '/' separated; empty unless saved
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::string error;

  bool operator==(const DepthMapOutcome&) const = default;
};

// Depth maps are off, or the image itself failed to commit.
inline DepthMapOutcome depth_map_disabled_outcome() { return {"disabled", "", std::nullopt, std::nullopt, ""}; }

}  // namespace garvik::core
