#pragma once
// The shared fixtures of how every program reads a manifest and a claim (tests/fixtures), for the engine's tests.

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

namespace garvik::testing {

using nlohmann::json;

inline json load_fixture(std::string_view name) {
  std::ifstream in(std::string(GARVIK_SHARED_FIXTURES) + "/" + std::string(name));
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

inline std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A text of the fixture, or {"hex": ...} for bytes that are not UTF-8.
inline std::string bytes_of(const json& value) { return value.is_object() ? from_hex(value.at("hex").get<std::string>()) : value.get<std::string>(); }

inline std::string manifest_of(const json& test) {
  if (test.contains("manifestHex")) return from_hex(test.at("manifestHex").get<std::string>());
  const json& manifest = test.at("manifest");
  if (manifest.is_string()) return manifest.get<std::string>();
  std::string out;
  for (const json& piece : manifest) {
    if (piece.is_string()) {
      out += piece.get<std::string>();
    } else {
      out += piece.at("before").get<std::string>();
      for (int i = 0; i < piece.at("times").get<int>(); ++i) out += piece.at("repeat").get<std::string>();
      out += piece.at("after").get<std::string>();
    }
  }
  return out;
}

}  // namespace garvik::testing
