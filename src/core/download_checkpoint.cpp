#include "core/download_checkpoint.h"

namespace garvik::core {

std::string default_checkpoint_stage() { return "preflight"; }

std::expected<DownloadCheckpoint, Error> read_download_checkpoint_text(std::string_view text) {
  return json::read_text<DownloadCheckpoint>(text);
}

std::string write_download_checkpoint_text(const DownloadCheckpoint& checkpoint) {
  return json::write_pretty(checkpoint);
}

}  // namespace garvik::core
