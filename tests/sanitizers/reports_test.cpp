// The suppressions of scripts/sanitizers/ leave our own faults reported:
// the programs of this folder make a leak or a race of our own beside the
// third-party code whose reports are suppressed, and run under the options
// and suppressions every test has (CTest's environment). Their report must
// show each fault of ours, and nothing else: what the third-party code did
// beside them stays suppressed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/sanitizer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string program(const std::string& name) {
  return std::string(KORVENDAL_BINARY_DIR) + "/tests/sanitizers/" + name;
}

// Runs argv with the test's sanitizer options and its reports written to a
// folder of its own instead of the test's (here they are expected); gives
// the text of every report file.
std::string reports_of(const std::vector<std::string>& args) {
  test_support::TempDir dir;
  std::vector<std::string> argv{"/usr/bin/env"};
  for (const char* var : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* now = std::getenv(var);
    argv.push_back(std::string(var) + "=" + (now ? std::string(now) + ":" : "") + "log_path=" + dir.str() + "/report");
  }
  argv.insert(argv.end(), args.begin(), args.end());
  const test_support::ProgramResult r = test_support::run_program(argv);
  std::string text;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    std::ifstream in(entry.path());
    std::ostringstream s;
    s << in.rdbuf();
    text += s.str();
  }
  EXPECT_NE(r.exit_code, 0) << "a report ends the program with a failure\n" << r.err;
  return text;
}

// The blocks of a report text: from a line that starts with one of `starts`
// to the next such line or the end.
std::vector<std::string> blocks(const std::string& text, const std::vector<std::string>& starts) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    bool start = false;
    for (const auto& s : starts) start = start || line.find(s) != std::string::npos;
    if (start) out.emplace_back();
    if (!out.empty()) out.back() += line + "\n";
  }
  return out;
}

bool mentions(const std::string& block, const std::string& name) { return block.find(name) != std::string::npos; }

}  // namespace

// The C++ block's stack runs through the interpreter's call functions above
// ours (a program with the interpreter unwinds its allocations fully).
TEST(SanitizerReports, OurLeaksBesideTheSuppressedImportsAreReported) {
  if (std::string(kvtest::kSanitizers).find("address") == std::string::npos)
    GTEST_SKIP() << "leaks are found by AddressSanitizer's leak check, not under " << kvtest::kSanitizers;
  const std::string text = reports_of({program("leak_program/sanitizer_leaks")});
  const auto leaks = blocks(text, {"Direct leak of", "Indirect leak of"});
  int python_reference = 0, block = 0;
  for (const auto& leak : leaks) {
    python_reference += mentions(leak, "leak_python_reference");
    block += mentions(leak, "leak_block_called_from_python");
    EXPECT_TRUE(mentions(leak, "leak_python_reference") || mentions(leak, "leak_block_called_from_python"))
        << "a leak that is not ours was reported:\n" << leak;
  }
  EXPECT_EQ(python_reference, 1) << text;
  EXPECT_EQ(block, 1) << text;
}

TEST(SanitizerReports, OurRaceInACairoStreamCallbackIsReported) {
  if (std::string(kvtest::kSanitizers).find("thread") == std::string::npos)
    GTEST_SKIP() << "races are found by ThreadSanitizer, not under " << kvtest::kSanitizers;
  test_support::TempDir dir;
  const std::string text = reports_of({program("race_program/sanitizer_races"), dir.str()});
  EXPECT_TRUE(fs::exists(dir.path() / "figure.png"));
  const auto races = blocks(text, {"WARNING: ThreadSanitizer:"});
  ASSERT_FALSE(races.empty()) << text;
  for (const auto& race : races) {
    EXPECT_TRUE(mentions(race, "data race") && mentions(race, "count_written_bytes"))
        << "a race that is not ours was reported:\n" << race;
  }
}
