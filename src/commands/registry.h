#pragma once
// The command registry: every command the programs answer, declared once, in the file of the subsystem it belongs
// to. The web launcher (and any other front) finds a command here by its exact name and runs it; it knows nothing
// of the commands themselves.
//
// How to add a command (nothing outside src/commands/ changes):
//   1. In the subsystem's `<subsystem>_commands.h`, declare the argument record (see arguments.h) and the handler:
//
//        struct JobIdArgs { std::string job_id; };
//        ...
//        namespace garvik::platform::json {
//        template <> struct Record<commands::JobIdArgs> {
//          using T = commands::JobIdArgs;
//          static constexpr std::string_view name = "JobIdArgs";
//          static constexpr auto fields = std::tuple{commands::field<commands::arg::Text>("jobId", &T::job_id)};
//        };
//        }
//        std::expected<core::JobStatus, Error> get_job_snapshot(const JobIdArgs& args, Services& services);
//
//      The reply is a record or any other kind the record framework writes, a text, void (the command answers
//      null), or a json::Value, which the page's contract can only call `unknown`: give a reply the page reads a
//      record. A handler that needs nothing shared may leave out the Services parameter; one whose
//      answer depends on who asks takes a third, `const Caller&`.
//   2. Add one line to the subsystem's table in `<subsystem>_commands.cpp`:
//
//        command<get_job_snapshot>("get_job_snapshot"),
//
//      A command whose handler is not built yet is declared by its arguments alone,
//      `command<JobIdArgs>("get_area_metadata_job")`: its arguments are still read, so a request that would fail
//      on them fails the same way, and otherwise it answers "Command not built yet: {name}".
//   A new subsystem file declares `std::span<const Command> <subsystem>_commands();` in its header and adds that
//   function to the list in registry.cpp.
//   3. Run `cmake --build build --target web_types` to write the page's contract (web_types_current fails until then).
//
// Handlers run on the caller's thread until they have finished; what they share lives in Services.
//
// The page's contract comes from these tables: each Command also carries two functions that name its argument and
// reply types in TypeScript (declaring the records they need into the writer), instantiated by the same
// `command<handler>` call from the handler's own parameter and return types. `web-types` walks the tables and writes
// one map from command name to both types, so the front end's `invoke` is checked against exactly what the handler
// reads and answers; a table line cannot name a type the handler does not have. The one exception is stated where
// it is made: `passthrough<handler, Shape>` answers another program's JSON unchanged and describes it by `Shape`.
// Function pointers were chosen over a compile-time list because the tables are spans assembled from one file per
// subsystem: nothing else needs to know every type at once.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "commands/arguments.h"
#include "commands/services.h"
#include "platform/error/error.h"
#include "platform/json/record.h"
#include "platform/json/typescript.h"
#include "platform/json/value.h"

namespace garvik::commands {

// Who sent a command. Fronts on this machine (the terminal programs, a browser on loopback) are the user; a browser
// on another machine, let in by the access key, is not handed this machine's secrets.
struct Caller {
  bool on_this_machine = true;
};

struct Command {
  using Runner = std::expected<json::Value, Error> (*)(std::string_view name, const json::Value& args,
                                                       Services& services, const Caller& caller);
  // The TypeScript type of the arguments (as they are read) or of the reply (as it is written).
  using Describer = std::string (*)(json::TypeScriptWriter& writer);
  std::string_view name;
  Runner run;
  bool built = true;
  Describer args_type = nullptr;
  Describer reply_type = nullptr;
};

namespace detail {

template <class Handler>
struct HandlerTraits;

template <class Args, class Reply>
struct HandlerTraits<std::expected<Reply, Error> (*)(const Args&, Services&, const Caller&)> {
  using args_type = Args;
  using reply_type = Reply;
  static constexpr bool takes_services = true;
  static constexpr bool takes_caller = true;
};

template <class Args, class Reply>
struct HandlerTraits<std::expected<Reply, Error> (*)(const Args&, Services&)> {
  using args_type = Args;
  using reply_type = Reply;
  static constexpr bool takes_services = true;
  static constexpr bool takes_caller = false;
};

template <class Args, class Reply>
struct HandlerTraits<std::expected<Reply, Error> (*)(const Args&)> {
  using args_type = Args;
  using reply_type = Reply;
  static constexpr bool takes_services = false;
  static constexpr bool takes_caller = false;
};

template <auto handler>
std::expected<json::Value, Error> run_handler(std::string_view, const json::Value& raw, Services& services,
                                              const Caller& caller) {
  using Traits = HandlerTraits<decltype(handler)>;
  using Reply = typename Traits::reply_type;
  auto args = read_args<typename Traits::args_type>(raw);
  if (!args) return std::unexpected(std::move(args.error()));
  std::expected<Reply, Error> reply = [&] {
    if constexpr (Traits::takes_caller) {
      return handler(*args, services, caller);
    } else if constexpr (Traits::takes_services) {
      return handler(*args, services);
    } else {
      return handler(*args);
    }
  }();
  if (!reply) return std::unexpected(std::move(reply.error()));
  if constexpr (std::is_void_v<Reply>) {
    return json::Value();
  } else if constexpr (std::is_same_v<Reply, json::Value>) {
    return std::move(*reply);
  } else {
    return json::Codec<Reply>::to_value(*reply);
  }
}

template <class Args>
std::string describe_args(json::TypeScriptWriter& writer) {
  return writer.read_type<Args>();
}

template <class Reply>
std::string describe_reply(json::TypeScriptWriter& writer) {
  if constexpr (std::is_void_v<Reply>) {
    return "null";
  } else {
    return writer.type<Reply>();
  }
}

// A command that never answers.
inline std::string describe_no_reply(json::TypeScriptWriter&) { return "never"; }

template <class Args>
std::expected<json::Value, Error> refuse_not_built(std::string_view name, const json::Value& raw, Services&,
                                                   const Caller&) {
  if (auto args = read_args<Args>(raw); !args) return std::unexpected(std::move(args.error()));
  return std::unexpected(Error(fmt::format("Command not built yet: {}", name)));
}

}  // namespace detail

// A built command: its arguments are the handler's first parameter.
template <auto handler>
constexpr Command command(std::string_view name) {
  using Traits = detail::HandlerTraits<decltype(handler)>;
  return {name, &detail::run_handler<handler>, true, &detail::describe_args<typename Traits::args_type>,
          &detail::describe_reply<typename Traits::reply_type>};
}

// A command whose handler answers another program's JSON unchanged (a controller's job list, say): the value is
// not ours to check, so its TypeScript type comes from `Shape`, a record describing the fields the front end reads
// (each optional where that program may leave it out), or any other type the record framework names (void: the
// handler always answers null). A handler that writes one of our own records into a JSON value itself (for callers
// that compare values) names that record here too.
template <auto handler, class Shape>
  requires std::is_same_v<typename detail::HandlerTraits<decltype(handler)>::reply_type, json::Value>
constexpr Command passthrough(std::string_view name) {
  using Traits = detail::HandlerTraits<decltype(handler)>;
  return {name, &detail::run_handler<handler>, true, &detail::describe_args<typename Traits::args_type>,
          &detail::describe_reply<Shape>};
}

namespace detail {
template <json::IsRecord Replies>
std::string describe_one_of(json::TypeScriptWriter& writer) {
  const std::string map = writer.type<Replies>();
  return fmt::format("{}[keyof {}]", map, map);
}
}  // namespace detail

// A pass-through whose reply depends on what was asked (the metadata program's action): `Replies` is a record with
// one field per kind of request, each of the reply that kind gets; the command answers one of them, and the page
// picks by the key it asked with (`Replies[action]`).
template <auto handler, json::IsRecord Replies>
  requires std::is_same_v<typename detail::HandlerTraits<decltype(handler)>::reply_type, json::Value>
constexpr Command passthrough_one_of(std::string_view name) {
  using Traits = detail::HandlerTraits<decltype(handler)>;
  return {name, &detail::run_handler<handler>, true, &detail::describe_args<typename Traits::args_type>,
          &detail::describe_one_of<Replies>};
}

// A command whose handler is not built yet.
template <json::IsRecord Args>
constexpr Command command(std::string_view name) {
  return {name, &detail::refuse_not_built<Args>, false, &detail::describe_args<Args>, &detail::describe_no_reply};
}

// Every subsystem's table, in a fixed order; names are unique across them.
std::span<const std::span<const Command>> command_tables();

// The command of that exact name, or none.
const Command* find_command(std::string_view name);

}  // namespace garvik::commands
