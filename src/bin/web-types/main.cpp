// web-types: the TypeScript declarations of the replies the front end reads, from the server's own record tables.
//
//   web-types FILE           writes the declarations to FILE (only when they changed)
//   web-types --check FILE   fails when FILE differs from what would be written

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/job_preview.h"
#include "core/job_status.h"
#include "platform/json/typescript.h"

namespace {

std::string declarations() {
  garvik::platform::json::TypeScriptWriter writer;
  writer.add<garvik::core::JobStatus>()
      .add<garvik::core::InputSummary>()
      .add<garvik::core::JobPreview>();
  return "// Written by web-types from the server's record tables: change the records, then run\n"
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
  if (argc == 3 && std::string(argv[1]) == "--check") {
    if (read_file(argv[2]) == wanted) return 0;
    std::cerr << argv[2] << " differs from the server's records; run `cmake --build build --target web_types`\n";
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
