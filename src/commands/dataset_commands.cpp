/*
 * Reads the JSON requests of the two dataset commands into typed ones, hands them to the browse
 * and export code, and lists both handlers under their command names.
 */
#include "commands/dataset_commands.h"

#include <chrono>

#include <fmt/format.h>

#include "commands/dataset_browse.h"
#include "commands/dataset_export.h"
#include "protocol/dataset_records.h"

namespace garvik::commands {

std::expected<protocol::DatasetBrowseResponse, Error> browse_dataset_manifest(
    const RequestOf<protocol::DatasetBrowseRequest>& args) {
  auto request = json::read<protocol::DatasetBrowseRequest>(args.request);
  if (!request) return std::unexpected(Error(fmt::format("数据集浏览请求无效: {}", request.error().message())));
  auto page = browse_dataset_page(*request);
  if (!page) return std::unexpected(std::move(page.error()));
  return std::move(*page);
}

std::expected<DatasetSelectionExport, Error> export_dataset_selection(
    const RequestOf<protocol::DatasetSelectionExportRequest>& args) {
  auto request = json::read<protocol::DatasetSelectionExportRequest>(args.request);
  if (!request) return std::unexpected(Error(fmt::format("数据集导出请求无效: {}", request.error().message())));
  // The clock is read here and passed in, so the export code itself does not depend on the current
  // time.
  return write_dataset_selection(*request, std::chrono::system_clock::now());
}

std::span<const Command> dataset_commands() {
  // Static storage keeps the table alive after the return, because the span only points at it.
  static constexpr Command table[] = {
      command<browse_dataset_manifest>("browse_dataset_manifest"),
      command<export_dataset_selection>("export_dataset_selection"),
  };
  return table;
}

}  // namespace garvik::commands
