#pragma once
// Dataset browsing and exports of a selection of a download's records. Both commands read the manifest named in
// their request afresh, keep nothing between calls and take no locks.

#include <expected>
#include <span>

#include "commands/dataset_export.h"
#include "commands/registry.h"
#include "platform/error/error.h"
#include "platform/json/value.h"

namespace garvik::commands {

// One page of the manifest with its counts ("数据集浏览请求无效: {}" for a request that does not read).
std::expected<protocol::DatasetBrowseResponse, Error> browse_dataset_manifest(
    const RequestOf<protocol::DatasetBrowseRequest>& args);

// The filtered rows as an id list and a table; answers {"count", "csv", "txt"} ("数据集导出请求无效: {}" for a
// request that does not read).
std::expected<DatasetSelectionExport, Error> export_dataset_selection(
    const RequestOf<protocol::DatasetSelectionExportRequest>& args);

std::span<const Command> dataset_commands();

}  // namespace garvik::commands
