// Golden files: exact expected outputs kept beside the tests.
//
//   expect_golden("korvendal/task/utils/libs/u3/golden/x_gate.txt", text);
//
// The path is relative to tests/ in the source tree. The comparison is exact.
// With KORVENDAL_UPDATE_GOLDEN=1 in the environment the file is (re)written
// from `actual` instead, and the test notes that it did so.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace test_support {

inline std::filesystem::path golden_path(std::string_view relative) {
  const char* root = std::getenv("KORVENDAL_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / "tests" / relative;
}

inline void expect_golden(std::string_view relative, const std::string& actual) {
  const std::filesystem::path path = golden_path(relative);
  const char* update = std::getenv("KORVENDAL_UPDATE_GOLDEN");
  if (update && std::string_view(update) == "1") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << actual;
    std::cerr << "golden file written: " << path << "\n";
    return;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "golden file missing: " << path << " (run with KORVENDAL_UPDATE_GOLDEN=1 to write it)";
    return;
  }
  std::ostringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "golden file: " << path;
}

}  // namespace test_support
