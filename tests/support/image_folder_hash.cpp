/*
 * Folds the names and contents of a folder's JPEG files into one 64-bit number, so two folders can
 * be compared by a single value.
 */
#include "tests/support/image_folder_hash.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace garvik::testing {

std::uint64_t jpeg_folder_hash(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".jpg") files.push_back(entry.path());
  }
  // Directory order is unspecified and the hash depends on order, so the paths are sorted first.
  // With no files the result is the starting value.
  std::sort(files.begin(), files.end());
  std::uint64_t hash = 14695981039346656037ull;
  auto mix = [&](std::string_view bytes) {
    for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  };
  for (const auto& file : files) {
    mix(file.filename().string());
    std::ifstream in(file, std::ios::binary);
    mix(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return hash;
}

}  // namespace garvik::testing
