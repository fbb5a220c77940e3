/*
 * Carries out the page's commands on the controller and worker children held in
 * services.node_runtime. Status and stop commands do their work inside one with() call and answer
 * with a snapshot taken under that same lock, so the reply shows the state they left behind;
 * stop_local_service answers a plain 0 instead. Start commands check their arguments first, hand
 * the launch to the service layer, and take the lock for the snapshot once it has succeeded. A
 * failure at any of these steps is returned as the command's error.
 */
#include "commands/node_runtime_commands.h"

#include <fmt/format.h>

#include "platform/text/utf8.h"
#include "service/integrated_worker.h"
#include "service/lan_address.h"
#include "service/local_controller.h"
#include "service/service_url.h"

namespace garvik::commands {

namespace {

std::string lan_url(std::uint16_t port, std::string_view probe) {
  auto address = service::lan_ipv4_address(probe);
  if (!address || address->starts_with("127.")) return fmt::format("http://127.0.0.1:{}", port);
  return fmt::format("http://{}:{}", *address, port);
}

}  // namespace

// The caller must already hold the node runtime lock, as reaping changes `state`.
protocol::NodeRuntimeStatus snapshot_node_runtime(service::NodeRuntimeState& state, std::uint16_t controller_port,
                                        std::string_view lan_probe) {
  // Comes first so that the pids and the "running" flags below are not taken from children that
  // have already ended.
  service::reap_node_processes(state);
  protocol::NodeRuntimeStatus status;
  // A controller counts as running with a child of ours or with only an adopted address. Only the
  // child makes it managed and fills the pid, start time and command.
  status.controller_running = state.controller.has_value() || state.controller_url.has_value();
  status.controller_managed = state.controller.has_value();
  if (state.controller) {
    status.controller_pid = static_cast<std::uint32_t>(state.controller->child.pid());
    status.controller_started_at_millis = state.controller->started_at_millis;
    status.controller_command = state.controller->command;
  }
  for (const auto& worker : state.workers) {
    status.workers.push_back({.server_url = worker.server_url,
                              .node_name = worker.node_name,
                              .pid = static_cast<std::uint32_t>(worker.child.pid()),
                              .started_at_millis = worker.started_at_millis,
                              .command = worker.command,
                              .log_path = worker.log_path});
  }
  // Workers are appended as they start, so the last one is the newest. The single-worker keys
  // describe it alone; without workers they keep their defaults.
  if (!state.workers.empty()) {
    const auto& newest = state.workers.back();
    status.worker_running = true;
    status.worker_pid = static_cast<std::uint32_t>(newest.child.pid());
    status.worker_started_at_millis = newest.started_at_millis;
    status.worker_command = newest.command;
  }
  status.lan_urls.push_back(lan_url(controller_port, lan_probe));
  return status;
}

std::expected<protocol::NodeRuntimeStatus, Error> get_node_runtime_status(const ControllerPortArgs& args, Services& services) {
  return services.node_runtime.with([&](service::NodeRuntimeState& runtime) {
    return snapshot_node_runtime(runtime, args.controller_port, services.lan_probe);
  });
}

std::expected<protocol::NodeRuntimeStatus, Error> stop_worker_node(const StopWorkerArgs& args, Services& services) {
  // An unset filter means every worker, so a blank URL must leave it unset instead of being
  // normalised into a URL to match.
  std::optional<std::string> filter;
  if (args.server_url && !platform::text::is_blank(*args.server_url)) {
    filter = service::normalize_service_url(*args.server_url);
  }
  return services.node_runtime.with([&](service::NodeRuntimeState& runtime) {
    service::stop_worker_processes(runtime, filter);
    return snapshot_node_runtime(runtime, args.controller_port, services.lan_probe);
  });
}

std::expected<protocol::NodeRuntimeStatus, Error> stop_controller_node(const ControllerPortArgs& args, Services& services) {
  return services.node_runtime.with([&](service::NodeRuntimeState& runtime) {
    service::stop_controller_process(runtime);
    // Needed besides stopping the child: a leftover address would keep controller_running true in
    // the snapshot below.
    runtime.controller_url.reset();
    return snapshot_node_runtime(runtime, args.controller_port, services.lan_probe);
  });
}

std::expected<std::uint64_t, Error> stop_local_service(const NoArgs&, Services& services) {
  return services.node_runtime.with([](service::NodeRuntimeState& runtime) {
    service::stop_worker_processes(runtime, std::nullopt);
    service::stop_controller_process(runtime);
    runtime.controller_url.reset();
    return std::uint64_t{0};
  });
}

namespace {

// The shared tail of both controller starts; the pairing code in `request`, if there is one, has
// been validated by the caller.
std::expected<protocol::NodeRuntimeStatus, Error> launch(service::LaunchRequest request, Services& services) {
  // The context carries the guarded state itself, not a reference obtained inside with(), so the
  // launch is called without the lock being held here.
  service::LaunchContext context{.environment = services.environment,
                                 .runtime = services.node_runtime,
                                 .unix_millis = services.unix_millis};
  if (auto launched = service::launch_controller_service(request, context); !launched) {
    return std::unexpected(std::move(launched.error()));
  }
  return services.node_runtime.with([&](service::NodeRuntimeState& runtime) {
    return snapshot_node_runtime(runtime, request.controller_port, services.lan_probe);
  });
}

}  // namespace

std::expected<protocol::NodeRuntimeStatus, Error> ensure_local_service(const EnsureLocalServiceArgs& args, Services& services) {
  // An absent port becomes 8787 here, and the snapshot later builds its LAN URL from this settled
  // value.
  service::LaunchRequest request{.controller_port = args.controller_port.value_or(8787),
                                 .proxy_port = args.proxy_port,
                                 .pairing_code = std::nullopt};
  // A blank code is treated as absent and skips validation, which would otherwise refuse it.
  if (auto code = service::non_blank_trimmed(args.pairing_code)) {
    auto valid = service::validate_pairing_code(*code);
    if (!valid) return std::unexpected(std::move(valid.error()));
    request.pairing_code = std::move(*valid);
  }
  return launch(std::move(request), services);
}

std::expected<protocol::NodeRuntimeStatus, Error> start_controller_node(const StartControllerArgs& args, Services& services) {
  // The code goes to validation as it came: here a blank one is not taken for "no code".
  auto valid = service::validate_pairing_code(args.pairing_code);
  if (!valid) return std::unexpected(std::move(valid.error()));
  return launch({.controller_port = args.controller_port, .proxy_port = args.proxy_port, .pairing_code = *valid},
                services);
}

std::expected<protocol::StartWorkerNodeReply, Error> start_worker_node(
    const RequestOf<protocol::StartWorkerNodeRequest>& args, Services& services) {
  // The arguments hold the request as raw JSON, read here so that a malformed one is reported with
  // this command's own prefix.
  auto request = platform::json::read<protocol::StartWorkerNodeRequest>(args.request);
  if (!request) return std::unexpected(Error(fmt::format("Worker 启动请求无效: {}", request.error().message())));
  // This local hides the launch() helper above, which starts controllers, not workers.
  auto launch = service::check_worker_request(*request);
  if (!launch) return std::unexpected(std::move(launch.error()));
  service::WorkerStartContext context{.environment = services.environment,
                                      .runtime = services.node_runtime,
                                      .unix_millis = services.unix_millis};
  auto started = service::launch_integrated_worker(*launch, context);
  if (!started) return std::unexpected(std::move(started.error()));

  auto runtime = services.node_runtime.with([&](service::NodeRuntimeState& state) {
    // The older worker is stopped only now that the new one has started, so a failed start leaves
    // it running. It must also happen before the push_back: both have the same URL, and the filter
    // would stop the new worker too.
    service::stop_worker_processes(state, started->process.server_url);
    state.workers.push_back(std::move(started->process));
    return snapshot_node_runtime(state, request->controller_port, services.lan_probe);
  });
  // with() fails without having run the callback, so started->process has not been moved from and
  // its child can still be ended here.
  if (!runtime) {
    // Nobody could ever stop a child the state does not hold.
    (void)started->process.child.kill();
    (void)started->process.child.wait();
    return std::unexpected(std::move(runtime.error()));
  }
  return protocol::StartWorkerNodeReply{.channel = started->channel, .runtime = std::move(*runtime)};
}

std::span<const Command> node_runtime_commands() {
  // Static, because the returned span only points into the table. The strings are the names by
  // which find_command's callers reach these commands.
  static constexpr Command table[] = {
      command<get_node_runtime_status>("get_node_runtime_status"),
      command<stop_worker_node>("stop_worker_node"),
      command<stop_controller_node>("stop_controller_node"),
      command<stop_local_service>("stop_local_service"),
      command<start_worker_node>("start_worker_node"),
      command<ensure_local_service>("ensure_local_service"),
      command<start_controller_node>("start_controller_node"),
  };
  return table;
}

}  // namespace garvik::commands
