#pragma once
// The metadata program's actions, each with the record the page sends (metadata_requests.h) and the record it reads
// back (metadata_views.h); metadata_request answers with one of the replies. Neither map is read or written at run
// time: they name, for the page's contract, which request and which reply go with which action. Both are made from
// the one list below, so an action cannot be typed on one side and missing on the other.

#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/json/record.h"
#include "protocol/metadata_requests.h"
#include "protocol/metadata_views.h"

namespace garvik::protocol {

enum class MetadataSide { request, reply };

template <MetadataSide side>
struct MetadataByAction {
  template <class Request, class Reply>
  using Pick = std::conditional_t<side == MetadataSide::request, Request, Reply>;

  Pick<MetadataOperationsRequest, MetadataOperations> operations;
  Pick<MetadataCreateRequest, MetadataSession> session_create;
  Pick<MetadataInspectRequest, MetadataSession> session_inspect;
  Pick<MetadataRenameRequest, MetadataSession> session_rename;
  Pick<MetadataResultRenameRequest, MetadataSession> result_rename;
  Pick<MetadataFileColumnsRequest, MetadataFileColumns> session_file_columns;
  Pick<MetadataImportRequest, MetadataSession> session_import;
  Pick<MetadataQuickExportRequest, MetadataQuickResult> quick_export;
  Pick<MetadataQuickProcessRequest, MetadataQuickResult> quick_process;
  Pick<MetadataPreviewRequest, MetadataPreview> session_preview;
  Pick<MetadataProcessRequest, MetadataSession> session_process;
  Pick<MetadataShapeLoadRequest, MetadataShapeLoaded> session_shape_load;
  Pick<MetadataFetchRequest, MetadataSession> session_fetch;
  Pick<MetadataQuickFetchRequest, MetadataQuickResult> quick_fetch;
  Pick<MetadataPrepareDownloadRequest, MetadataPreparedSession> session_prepare_download;
  Pick<MetadataRecordDownloadRequest, MetadataSession> session_record_download;
  Pick<MetadataConsoleRequest, MetadataSession> fetch, import, process, inspect;
};

using MetadataRequests = MetadataByAction<MetadataSide::request>;
using MetadataReplies = MetadataByAction<MetadataSide::reply>;

}  // namespace garvik::protocol

namespace garvik::platform::json {

template <protocol::MetadataSide side>
struct Record<protocol::MetadataByAction<side>> {
  using R = protocol::MetadataByAction<side>;
  static constexpr std::string_view name =
      side == protocol::MetadataSide::request ? "MetadataRequests" : "MetadataReplies";
  static constexpr auto fields = std::tuple{
      required("operations", &R::operations),
      required("session_create", &R::session_create),
      required("session_inspect", &R::session_inspect),
      required("session_rename", &R::session_rename),
      required("result_rename", &R::result_rename),
      required("session_file_columns", &R::session_file_columns),
      required("session_import", &R::session_import),
      required("quick_export", &R::quick_export),
      required("quick_process", &R::quick_process),
      required("session_preview", &R::session_preview),
      required("session_process", &R::session_process),
      required("session_shape_load", &R::session_shape_load),
      required("session_fetch", &R::session_fetch),
      required("quick_fetch", &R::quick_fetch),
      required("session_prepare_download", &R::session_prepare_download),
      required("session_record_download", &R::session_record_download),
      required("fetch", &R::fetch),
      required("import", &R::import),
      required("process", &R::process),
      required("inspect", &R::inspect),
  };
};

}  // namespace garvik::platform::json
