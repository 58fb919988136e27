#pragma once
// A fresh folder under the system temp folder, removed with everything in it when
// the object goes away. Named after the running test so parallel suites never meet.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace livanto::testing {

class ScratchDir {
 public:
  ScratchDir() {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "-" + info->name() : "scratch";
    path_ = std::filesystem::temp_directory_path() / ("livanto-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace livanto::testing
