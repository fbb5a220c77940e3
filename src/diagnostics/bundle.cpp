/*
 * Turns a front end request and the server's job statuses into one redacted JSON file. The export
 * parses the request, makes the target folder, appends the server's facts to the request's lists,
 * then builds and redacts the bundle twice and writes the second text. Each step that can fail
 * returns its error at once, so a bad request is refused before the folder is created and the file
 * is written last.
 */
#include "diagnostics/bundle.h"

#include <sched.h>

#include <thread>

#include <fmt/format.h>

#include "diagnostics/redaction.h"
#include "diagnostics/server_job_facts.h"
#include "platform/fs/file.h"
#include "platform/json/reader.h"
#include "platform/text/utc_time.h"
#include "platform/text/utf8.h"
#include "service/app_data_dir.h"

namespace garvik::diagnostics {

namespace {

// Prefers the calling thread's affinity mask, so a process pinned to 2 of 16 processors reports 2.
// If the mask cannot be read, the standard library's count is used, where 0 means unknown and
// becomes none.
std::optional<std::uint64_t> available_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::uint64_t>(CPU_COUNT(&set));
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? std::nullopt : std::optional<std::uint64_t>(count);
}

std::optional<std::string> locale(const platform::process::Environment& environment) {
  for (const char* name : {"LANG", "LC_ALL", "LANGUAGE"}) {
    auto value = environment.get(name);
    if (value && platform::text::is_valid_utf8(*value)) return value;
  }
  return std::nullopt;
}

template <class T>
void append(std::vector<T>& into, std::vector<T>&& from) {
  into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

DiagnosticsEnvironment diagnostics_environment(const platform::process::Environment& environment) {
  DiagnosticsEnvironment out;
  out.cpu_count = available_cpu_count();
  out.locale = locale(environment);
  return out;
}

DiagnosticsBundleFile build_diagnostics_bundle(std::string generated_at, DiagnosticsApp app,
                                               DiagnosticsEnvironment environment, DiagnosticsExportRequest parts,
                                               std::vector<std::string> rules) {
  DiagnosticsBundleFile file;
  DiagnosticsBundle& b = file.bundle;
  b.generated_at = std::move(generated_at);
  b.app = std::move(app);
  b.environment = std::move(environment);
  b.service = std::move(parts.service);
  b.jobs = std::move(parts.jobs);
  b.recent_errors = std::move(parts.recent_errors);
  b.files = std::move(parts.files);
  // Read before the next line moves the rules away; afterwards the list could look empty and
  // applied would be false.
  b.redaction.applied = !rules.empty();
  b.redaction.rules = std::move(rules);
  b.redaction.user_home_placeholder = std::string(user_home_placeholder);
  file.ui_context = std::move(parts.ui_context);
  return file;
}

std::expected<DiagnosticsExportReply, Error> export_diagnostics_bundle(const json::Value& request_value,
                                                            std::span<const core::JobStatus> server_jobs,
                                                            const ExportContext& context) {
  auto request = deserialize_diagnostics_export_request(request_value);
  if (!request) return std::unexpected(Error(fmt::format("诊断导出请求无效: {}", request.error().message())));

  auto data = service::app_data_dir(context.environment);
  if (!data) return std::unexpected(data.error());
  const std::filesystem::path folder = *data / "diagnostics";
  if (auto made = platform::fs::create_directories(folder); !made) return std::unexpected(made.error());

  // Both passes share this context, so they hide the same URLs and the same home folder.
  const RedactionContext redaction{request->hidden_server_urls, user_home_dir(context.environment)};

  ServerDiagnostics server = collect_server_diagnostics(server_jobs);
  append(request->jobs, std::move(server.jobs));
  append(request->recent_errors, std::move(server.recent_errors));
  append_diagnostics_files(request->files, std::move(server.files));

  // Takes the parts by value: the first pass copies the request, which is still needed, and the
  // second moves it. The clock is read on each call, so the written time is that of the second
  // pass.
  auto build = [&](DiagnosticsExportRequest parts, std::vector<std::string> rules) {
    return build_diagnostics_bundle(platform::text::rfc3339_utc(context.now()), context.app,
                                    diagnostics_environment(context.environment), std::move(parts), std::move(rules));
  };
  // The first pass only finds the rules that fire, so that the written bundle can name them.
  const RedactionResult first = redact_diagnostics_text(json::write_pretty(build(*request, {})), redaction);
  const DiagnosticsBundleFile bundle = build(std::move(*request), first.rules);
  RedactionResult final_pass = redact_diagnostics_text(json::write_pretty(bundle), redaction);

  // Redaction works on plain text and can damage the syntax: a hidden URL of "[]" would turn an
  // empty array into [REDACTED] without quotes. The check therefore comes before the write.
  if (auto parsed = json::parse_value(final_pass.text); !parsed) return std::unexpected(parsed.error());

  // The stamp has whole seconds, so names can collide; the path returned by the write is the one
  // really used and must be the one reported.
  const std::string name = fmt::format("garvik-diagnostics-{}.json", platform::text::utc_file_stamp(context.now()));
  auto path = platform::fs::write_new_file(folder / name, final_pass.text);
  if (!path) return std::unexpected(path.error());

  const std::string summary =
      fmt::format("Garvik diagnostics 0.4.2 | jobs: {} | errors: {} | redaction: {}", bundle.bundle.jobs.size(),
                  bundle.bundle.recent_errors.size(), final_pass.rules.empty() ? "none" : "applied");
  // A Linux path may hold any bytes, but the reply becomes JSON, which needs valid UTF-8.
  return DiagnosticsExportReply{platform::text::to_valid_utf8(path->native()), summary, bundle.bundle.redaction};
}

}  // namespace garvik::diagnostics
