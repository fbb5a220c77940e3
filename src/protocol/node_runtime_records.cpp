/*
 * Copies a command text with the mask in place of pairing code values, and derives a service
 * check's support flags from its feature list.
 */
#include "protocol/node_runtime_records.h"

#include <algorithm>

namespace garvik::protocol {

std::string mask_pairing_code(std::string_view command) {
  constexpr std::string_view flag = "--pairing-code";
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at = command.find(flag); at != std::string_view::npos; at = command.find(flag, pos)) {
    std::size_t value = at + flag.size();
    // A longer word such as --pairing-codes, or the flag ending the text, is copied as it stands.
    if (value >= command.size() || (command[value] != ' ' && command[value] != '=')) {
      out.append(command.substr(pos, value - pos));
      pos = value;
      continue;
    }
    ++value;
    out.append(command.substr(pos, value - pos));
    std::size_t end;
    if (value < command.size() && command[value] == '"') {
      // Pairing codes hold no quotation marks, so the next one closes the value.
      end = command.find('"', value + 1);
      // Without a closing quote, everything left counts as the value and is dropped.
      end = end == std::string_view::npos ? command.size() : end + 1;
      out.push_back('"');
      out.append(pairing_code_mask);
      out.push_back('"');
    } else {
      end = std::min(command.find(' ', value), command.size());
      out.append(pairing_code_mask);
    }
    // Resuming after the value keeps its text out of the output: `--pairing-code=x --y` becomes
    // `--pairing-code=**** --y`.
    pos = end;
  }
  out.append(command.substr(pos));
  return out;
}

void set_supported_features(ServiceCheckResult& result) {
  auto has = [&](std::string_view name) {
    return std::find(result.features.begin(), result.features.end(), name) != result.features.end();
  };
  // Assigned either way, so flags from an earlier feature list do not linger.
  result.area_metadata_supported = has("area-metadata");
  result.area_jobs_supported = has("area-jobs");
  result.distributed_workers_supported = has("distributed-worker-protocol");
}

}  // namespace garvik::protocol
