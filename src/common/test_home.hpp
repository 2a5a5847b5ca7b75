// Test support: a fresh home folder for each test in the system's temporary folder (never the
// real home), installed as the process's home folder for the test's lifetime.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "common/home.hpp"
#include "common/uuid.hpp"

namespace nusk::testing {

class TempHomeFolder : public ::testing::Test {
 protected:
  TempHomeFolder()
      : home_(make_home()),
        provider_([home = home_] { return std::optional<std::filesystem::path>(home); }) {}
  ~TempHomeFolder() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data() const { return home_ / ".nusk"; }

  static std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void put(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Every path below `root`, relative to it.
  static std::set<std::string> tree(const std::filesystem::path& root) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      out.insert(e.path().lexically_relative(root).string());  // a link named, not followed
    }
    return out;
  }
  static unsigned mode_of(const std::filesystem::path& path) {
    return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u;
  }

 private:
  static std::filesystem::path make_home() {
    auto home = std::filesystem::temp_directory_path() / ("nusk-config-test-" + uuid_v4());
    std::filesystem::create_directories(home);
    return home;
  }

  std::filesystem::path home_;
  ScopedHomeProvider provider_;
};

}  // namespace nusk::testing
