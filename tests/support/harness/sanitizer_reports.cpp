// Linked into every test program (kv_test) of a sanitizer build: a test
// during which a sanitizer report appears in the program's folder of
// reports (run-sanitized's log_path: the program's own, and those of every
// program it started) fails, and its message carries the head of each
// report (report_heads.hpp). A test that failed by a symptom of the fault
// (a server that ended with status 1, an answer that never came) so shows
// the report beside it, where the test is reported, not only at the end of
// the program's output. Reports that appear once the tests are done (the
// leak checks at exit) are shown by run-sanitized.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "support/harness/report_heads.hpp"

namespace {

namespace fs = std::filesystem;

test_support::SourceTree tree() {
  const char* source = std::getenv("KORVENDAL_SOURCE_DIR");
  const char* build = std::getenv("KORVENDAL_BINARY_DIR");
  return {source && *source ? source : KORVENDAL_SOURCE_DIR, build && *build ? build : KORVENDAL_BINARY_DIR};
}

class SanitizerReports : public ::testing::EmptyTestEventListener {
 public:
  explicit SanitizerReports(fs::path folder) : folder_(std::move(folder)) {}

  void OnTestStart(const ::testing::TestInfo&) override {
    // What earlier tests had shown is theirs.
    sizes_.clear();
    for (const fs::path& file : test_support::report_files(folder_)) {
      std::error_code ec;
      sizes_[file] = fs::file_size(file, ec);
    }
  }

  // (Called before the printer's OnTestEnd, so a failure added here is this
  // test's and printed with it.)
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::string heads;
    for (const fs::path& file : test_support::report_files(folder_)) {
      std::ifstream in(file, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      const std::string all = text.str();
      const std::size_t from = sizes_.contains(file) ? sizes_[file] : 0;
      if (all.size() <= from) continue;
      sizes_[file] = all.size();
      const std::string_view added = std::string_view(all).substr(from);
      if (test_support::holds_a_report(added)) heads += test_support::report_file_head(file, added, tree());
    }
    if (!heads.empty()) ADD_FAILURE() << "sanitizer report(s) during this test, their heads:\n" << heads;
  }

 private:
  fs::path folder_;
  std::map<fs::path, std::uintmax_t> sizes_;
};

[[maybe_unused]] const bool registered = [] {
  const fs::path folder = test_support::report_folder_of_environment();
  if (!folder.empty()) ::testing::UnitTest::GetInstance()->listeners().Append(new SanitizerReports(folder));
  return true;
}();

}  // namespace
