// web-types: the page's contract with the server, from the server's own tables. For every command of the registry
// (and the few the page's bridge answers itself) it names the arguments as the handler reads them and the reply as
// the handler writes it, declares every record and closed set those need, and ends with one map, `Commands`, from
// command name to both; web/src/shell/invoke.ts types `invoke` by it.
//
//   web-types FILE           writes the declarations to FILE (only when they changed)
//   web-types --check FILE   fails when FILE differs from what would be written

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "commands/registry.h"
#include "core/job_status.h"
#include "platform/json/record.h"
#include "platform/json/typescript.h"
#include "protocol/run_states.h"

namespace json = garvik::platform::json;

namespace {

// The file dialogs have no handler on the server: a desktop host answers them, and in a browser tab the page's own
// bridge (web/src/shell/bridge.ts) asks for a path. Their arguments are declared here, where the contract is made.
struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenDialogOptions {
  std::optional<bool> directory;
  std::optional<bool> multiple;
  std::optional<std::string> default_path;
  std::optional<std::string> title;
  std::optional<std::vector<DialogFilter>> filters;
};

struct SaveDialogOptions {
  std::optional<std::string> default_path;
  std::optional<std::string> title;
  std::optional<std::vector<DialogFilter>> filters;
};

struct OpenDialogArgs {
  std::optional<OpenDialogOptions> options;
};

struct SaveDialogArgs {
  std::optional<SaveDialogOptions> options;
};

}  // namespace

template <>
struct json::Record<DialogFilter> {
  static constexpr std::string_view name = "DialogFilter";
  static constexpr auto fields =
      std::tuple{required("name", &DialogFilter::name), required("extensions", &DialogFilter::extensions)};
};

template <>
struct json::Record<OpenDialogOptions> {
  using O = OpenDialogOptions;
  static constexpr std::string_view name = "OpenDialogOptions";
  static constexpr auto fields = std::tuple{optional("directory", &O::directory), optional("multiple", &O::multiple),
                                            optional("defaultPath", &O::default_path), optional("title", &O::title),
                                            optional("filters", &O::filters)};
};

template <>
struct json::Record<SaveDialogOptions> {
  using O = SaveDialogOptions;
  static constexpr std::string_view name = "SaveDialogOptions";
  static constexpr auto fields = std::tuple{optional("defaultPath", &O::default_path), optional("title", &O::title),
                                            optional("filters", &O::filters)};
};

template <>
struct json::Record<OpenDialogArgs> {
  static constexpr std::string_view name = "OpenDialogArgs";
  static constexpr auto fields = std::tuple{optional("options", &OpenDialogArgs::options)};
};

template <>
struct json::Record<SaveDialogArgs> {
  static constexpr std::string_view name = "SaveDialogArgs";
  static constexpr auto fields = std::tuple{optional("options", &SaveDialogArgs::options)};
};

namespace {

struct Entry {
  std::string name;
  std::string args;
  std::string reply;
};

// A map key: bare when it is an identifier, else quoted.
std::string key_of(std::string_view name) {
  const bool bare = !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789") == std::string_view::npos;
  return bare ? std::string(name) : fmt::format("'{}'", name);
}

std::string declarations() {
  namespace core = garvik::core;
  namespace protocol = garvik::protocol;
  json::TypeScriptWriter writer;
  std::vector<Entry> entries;
  // Replies first, so that a record that is also sent back as an argument keeps its name when both forms agree.
  for (const auto& table : garvik::commands::command_tables()) {
    for (const auto& command : table) entries.push_back({std::string(command.name), "", command.reply_type(writer)});
  }
  std::size_t i = 0;
  for (const auto& table : garvik::commands::command_tables()) {
    for (const auto& command : table) entries[i++].args = command.args_type(writer);
  }
  entries.push_back({"plugin:dialog|open", writer.read_type<OpenDialogArgs>(), "string | string[] | null"});
  entries.push_back({"plugin:dialog|save", writer.read_type<SaveDialogArgs>(), "string | null"});

  writer.add_values<core::JobState>("FINAL_JOB_STATES", core::final_job_states)
      .add_values<core::JobState>("ACTIVE_JOB_STATES", core::active_job_states)
      .add_values<protocol::ControllerJobState>("FINISHED_CONTROLLER_JOB_STATES",
                                                protocol::finished_controller_job_states)
      .add_values<protocol::ListedWorkerState>("LISTED_WORKER_STATES")
      .add_values<protocol::ProjectRunState>("FINISHED_PROJECT_RUN_STATES", protocol::finished_project_run_states);

  std::string map = "/** Every command the page may invoke: the arguments it sends and the reply it gets. */\n"
                    "export interface Commands {\n";
  for (const auto& entry : entries) {
    map += fmt::format("  {}: {{ args: {}; reply: {} }};\n", key_of(entry.name), entry.args, entry.reply);
  }
  writer.add_text(map + "}\n");

  for (const auto& name : writer.conflicts()) {
    std::cerr << "web-types: record " << name << " is read and written in different forms under one name\n";
  }
  if (!writer.conflicts().empty()) return {};
  return "// Written by web-types from the server's command and record tables: change those, then run\n"
         "// `cmake --build build --target web_types`. Optional values arrive as null.\n\n" +
         writer.text();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string wanted = declarations();
  if (wanted.empty()) return 1;
  if (argc == 3 && std::string(argv[1]) == "--check") {
    if (read_file(argv[2]) == wanted) return 0;
    std::cerr << argv[2] << " differs from the server's tables; run `cmake --build build --target web_types`\n";
    return 1;
  }
  if (argc != 2) {
    std::cerr << "usage: web-types [--check] FILE\n";
    return 2;
  }
  if (read_file(argv[1]) == wanted) return 0;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << wanted;
  return out.good() ? 0 : 1;
}
