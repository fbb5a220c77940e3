#pragma once
// A fresh folder per test under the system's temporary folder, removed afterwards.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs/file.h"

namespace garvik::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("garvik-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Writes a file below the folder, creating its parents; returns its path.
  std::filesystem::path put(const std::filesystem::path& relative, std::string_view contents) {
    auto path = dir_ / relative;
    std::filesystem::create_directories(path.parent_path());
    EXPECT_TRUE(platform::fs::write_file(path, contents));
    return path;
  }
  std::string read(const std::filesystem::path& relative) {
    auto text = platform::fs::read_file(dir_ / relative);
    return text ? *text : "<missing>";
  }
  std::filesystem::path dir_;
};

}  // namespace garvik::testing
