// A test program, and the guard of each end-to-end file, fail when a
// process they started, or one below those, still lives once their tests
// are done, naming it; they end it, and nothing that ended, or ends within
// their patience, counts (tests/support/harness). In a sanitizer build a
// test during which a program wrote a sanitizer report fails with the
// report's head, in the unit tests' harness and in the end-to-end one.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness/report_heads.hpp"
#include "support/processes.hpp"
#include "support/run_program.hpp"
#include "support/sanitizer.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kPatience = "KV_LEFTOVER_PATIENCE_MS=5000";

// The pids a run printed as "planted <pid> <parent>" (or "<pid> <parent>"
// with `prefix` empty), in order.
std::vector<std::pair<pid_t, pid_t>> planted(const std::string& out, const std::string& prefix) {
  std::vector<std::pair<pid_t, pid_t>> found;
  const std::regex line("(^|\n)" + prefix + "([0-9]+) ([0-9]+)(?=\n)");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    found.emplace_back(std::stoi((*it)[2]), std::stoi((*it)[3]));
  return found;
}

bool gone_soon(pid_t pid) {
  for (int i = 0; i < 500 && test_support::runs(pid); ++i) std::this_thread::sleep_for(10ms);
  return !test_support::runs(pid);
}

struct PlantCase {
  const char* test;
  const char* left;  // the command left alive, or nullptr
};

// The planted process comes back to the program when its parent ends (the
// orphan), so it is named with the program as its parent either way.
TEST(TestHarness, AProgramFailsNamingWhatItLeftAliveAndEndsIt) {
  const PlantCase cases[] = {
      {"Plant.AChild", "sleep 3601"},
      {"Plant.AnOrphan", "sleep 3602"},
      {"Plant.AProcessThatEndsSoon", nullptr},
      {"Plant.AZombie", nullptr},
      {"Plant.Nothing", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.test);
    const auto r = test_support::run_program({"/usr/bin/env", kPatience,
                                              std::string(KORVENDAL_BINARY_DIR) + "/tests/harness/planting_program/harness_planting",
                                              std::string("--gtest_filter=") + c.test});
    const auto plants = planted(r.out, "planted ");
    const std::string text = r.out + r.err;
    if (!c.left) {
      EXPECT_EQ(r.exit_code, 0) << text;
      EXPECT_EQ(text.find("still alive"), std::string::npos) << text;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << text;
    ASSERT_EQ(plants.size(), 1u) << text;
    const auto [pid, program] = plants[0];
    EXPECT_NE(text.find("processes of this test program still alive 5000 ms after its tests (killed now):\n  " +
                        std::to_string(pid) + " (parent " + std::to_string(program) + "): " + c.left + "\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(gone_soon(pid)) << "the planted " << c.left << " (" << pid << ") outlived its program";
  }
}

struct GuardCase {
  const char* name;
  const char* script;  // run by sh; prints "<pid> <sh's pid>" for what it leaves
  int status;
  const char* left;  // the command left alive, or nullptr
};

// What the command leaves is an orphan once it ends, and comes back to the
// guard, its parent in the message.
TEST(LeftoverGuard, FailsNamingWhatTheCommandLeftAliveAndEndsIt) {
  const GuardCase cases[] = {
      {"a child left", "sleep 3603 </dev/null >/dev/null 2>&1 & echo $! $$", 1, "sleep 3603"},
      {"a grandchild left", "(sleep 3604 </dev/null >/dev/null 2>&1 & echo $! $$); exit 0", 1, "sleep 3604"},
      {"failed, and a child left", "sleep 3605 </dev/null >/dev/null 2>&1 & echo $! $$; exit 3", 3, "sleep 3605"},
      {"failed", "exit 3", 3, nullptr},
      {"killed", "kill -9 $$", 128 + SIGKILL, nullptr},
      {"a child that ends soon", "sleep 0.2 </dev/null >/dev/null 2>&1 &", 0, nullptr},
      {"nothing left", "true", 0, nullptr},
  };
  const std::string guard = std::string(KORVENDAL_BINARY_DIR) + "/tests/support/harness/leftover-guard";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard's pid first: the shell execs it.
    const auto r = test_support::run_program(
        {"/bin/sh", "-c", "echo guard $$; exec \"$@\"", "sh", "/usr/bin/env", kPatience, guard, "the-file",
         "/bin/sh", "-c", c.script});
    const std::string text = r.out + r.err;
    EXPECT_EQ(r.exit_code, c.status) << text;
    if (!c.left) {
      EXPECT_EQ(text.find("still alive"), std::string::npos) << text;
      continue;
    }
    const auto plants = planted(r.out, "");
    ASSERT_EQ(plants.size(), 1u) << text;
    const pid_t pid = plants[0].first;
    std::smatch guard_line;
    ASSERT_TRUE(std::regex_search(r.out, guard_line, std::regex("^guard ([0-9]+)\n"))) << text;
    EXPECT_EQ(r.err, "leftover-guard: processes of the-file still alive 5000 ms after it (killed now):\n  " +
                         std::to_string(pid) + " (parent " + guard_line[1].str() + "): " + c.left + "\n");
    EXPECT_TRUE(gone_soon(pid)) << "the planted " << c.left << " (" << pid << ") outlived the guard";
  }
}

// What a test shows of a planted child's report (harness_planting
// --sanitizer-fault: a read past a heap block, or a race): between the
// test's start and its failure, after the symptom the test saw (if any),
// the report's head: its program, the error line and the planted
// function's frames in our source, not the runtime's; run-sanitized then
// lists the head again.
const char* planted_error() {
  return std::string(kvtest::kSanitizers).find("address") != std::string::npos
             ? "ERROR: AddressSanitizer: heap-buffer-overflow"
             : "WARNING: ThreadSanitizer: data race";
}

// A frame of ours that the head shows: where the block was read, or where
// the racing threads were started (the threads' own frames are lambdas).
const char* planted_function() {
  return std::string(kvtest::kSanitizers).find("address") != std::string::npos ? "read_past_a_block"
                                                                               : "plant_a_sanitizer_fault";
}

// The head of the planted report as a test shows it, from its first line
// on, within `text` (empty when it is not there).
std::string planted_head(const std::string& text, std::size_t from) {
  const std::size_t at = text.find("==== sanitizer report of harness_planting (process ", from);
  if (at == std::string::npos) return "";
  return text.substr(at);
}

TEST(TestHarness, ATestDuringWhichASanitizerReportCameFailsWithItsHead) {
  KV_SKIP_UNLESS_SANITIZED("it plants a fault that a sanitizer reports");
  struct Case {
    const char* test;
    const char* symptom;  // what the test itself says, or nullptr
  };
  const Case cases[] = {
      {"Plant.AChildWhoseSanitizerReportTheTestSeesAsAStatus", "the child ended with status "},
      {"Plant.AChildWhoseSanitizerReportTheTestIgnores", nullptr},
  };
  const std::string launcher = std::string(KORVENDAL_BINARY_DIR) + "/run-sanitized";
  const std::string planting = std::string(KORVENDAL_BINARY_DIR) + "/tests/harness/planting_program/harness_planting";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.test);
    const auto r = test_support::run_program({launcher, planting, std::string("--gtest_filter=") + c.test});
    std::filesystem::remove_all(std::string(KORVENDAL_BINARY_DIR) + "/sanitizer-reports/harness_planting." + c.test);
    const std::string text = r.out + r.err;
    EXPECT_NE(r.exit_code, 0) << text;
    const std::size_t run = r.out.find(std::string("[ RUN      ] ") + c.test);
    const std::size_t failed = r.out.find(std::string("[  FAILED  ] ") + c.test, run);
    ASSERT_NE(run, std::string::npos) << text;
    ASSERT_NE(failed, std::string::npos) << text;
    const std::string shown = r.out.substr(run, failed - run);
    const std::size_t heads = shown.find("sanitizer report(s) during this test, their heads:\n");
    ASSERT_NE(heads, std::string::npos) << shown;
    if (c.symptom) {
      EXPECT_LT(shown.find(c.symptom), heads) << shown;
    }
    const std::string head = planted_head(shown, heads);
    EXPECT_NE(head.find(planted_error()), std::string::npos) << shown;
    EXPECT_NE(head.find(std::string(planted_function())), std::string::npos) << shown;
    // Our frames, not the runtime's.
    EXPECT_NE(head.find("tests/harness/planting_program/main.cpp:"), std::string::npos) << shown;
    EXPECT_EQ(head.find("libsanitizer"), std::string::npos) << shown;
    // And the launcher's list at the end.
    const std::size_t list = r.err.find("run-sanitized: the heads of the reports:\n");
    ASSERT_NE(list, std::string::npos) << r.err;
    EXPECT_NE(planted_head(r.err, list).find(planted_error()), std::string::npos) << r.err;
  }
}

// The text of every report file of a folder.
std::string reports_in(const std::filesystem::path& folder) {
  std::string all;
  for (const auto& file : test_support::report_files(folder)) {
    std::ifstream in(file, std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

bool thread_build() { return std::string(kvtest::kSanitizers).find("thread") != std::string::npos; }

// ThreadSanitizer goes on after a report and, at the program's end, adds
// to its report file the count of its reports ("ThreadSanitizer: reported
// 1 warnings"), which holds no report: the test during which the race came
// fails with its head, and the next one, during which the program ends,
// passes.
TEST(TestHarness, TheCountOfReportsThatAProgramAddsAtItsEndFailsNoLaterTest) {
  if (!thread_build()) GTEST_SKIP() << "only ThreadSanitizer goes on after a report, not " << kvtest::kSanitizers;
  const std::string first = "Plant.ARaceWhoseProgramEndsDuringTheNextTest";
  const std::string next = "Plant.TheTestDuringWhichThatProgramEnds";
  const auto r = test_support::run_program({std::string(KORVENDAL_BINARY_DIR) + "/run-sanitized",
                                            std::string(KORVENDAL_BINARY_DIR) +
                                                "/tests/harness/planting_program/harness_planting",
                                            "--gtest_filter=" + first + ":" + next});
  const std::filesystem::path folder =
      std::string(KORVENDAL_BINARY_DIR) + "/sanitizer-reports/harness_planting." + first + "_" + next;
  const std::string reports = reports_in(folder);
  std::filesystem::remove_all(folder);
  const std::string text = r.out + r.err;
  EXPECT_NE(reports.find("\nThreadSanitizer: reported 1 warnings\n"), std::string::npos) << reports;
  const std::size_t run = r.out.find("[ RUN      ] " + first);
  const std::size_t failed = r.out.find("[  FAILED  ] " + first, run);
  ASSERT_NE(run, std::string::npos) << text;
  ASSERT_NE(failed, std::string::npos) << text;
  const std::string shown = r.out.substr(run, failed - run);
  EXPECT_NE(planted_head(shown, 0).find(planted_error()), std::string::npos) << shown;
  EXPECT_NE(r.out.find("[       OK ] " + next), std::string::npos) << text;
}

// The end-to-end harness: a program that a sanitizer stopped before it
// listened fails the wait for its port with the report's head, a report
// during a test that passes fails it with the head, and in the thread
// build the count of a program's reports that ThreadSanitizer adds at its
// end fails no later test (tests/harness/e2e/planted-report.test.mjs, run
// by Node as run.sh runs a file, with the build's sanitizer options).
TEST(TestHarness, AnEndToEndTestDuringWhichASanitizerReportCameFailsWithItsHead) {
  KV_SKIP_UNLESS_SANITIZED("it plants a fault that a sanitizer reports");
  const std::string e2e = std::string(KORVENDAL_SOURCE_DIR) + "/tests/e2e";
  if (!std::filesystem::exists(e2e + "/node_modules"))
    GTEST_SKIP() << "the end-to-end tests' packages are not installed (`make test` installs them before the unit "
                    "tests, and tests/e2e/run.sh before its files)";
  const std::string file = std::string(KORVENDAL_SOURCE_DIR) + "/tests/harness/e2e/planted-report.test.mjs";
  const auto r = test_support::run_program(
      {"/usr/bin/env", std::string("KORVENDAL_BUILD=") + KORVENDAL_BINARY_DIR,
       std::string("KORVENDAL_SOURCE_DIR=") + KORVENDAL_SOURCE_DIR, "node", "--test", "--test-reporter=tap", file});
  const std::filesystem::path folder =
      std::string(KORVENDAL_BINARY_DIR) + "/sanitizer-reports/e2e/planted-report.test.mjs";
  const std::string reports = reports_in(folder);
  std::filesystem::remove_all(folder);
  const std::string text = r.out + r.err;
  EXPECT_NE(r.exit_code, 0) << text;
  struct Case {
    const char* test;
    bool fails;           // by the report, whose head it shows
    const char* symptom;  // what the test itself says, or nullptr
  };
  std::vector<Case> cases{
      {"a program that a sanitizer stopped before it listened", true, "harness_planting ended ("},
      {"a test that passes but for a report", true, nullptr},
  };
  if (thread_build()) {
    EXPECT_NE(reports.find("\nThreadSanitizer: reported 1 warnings\n"), std::string::npos) << reports;
    cases.push_back({"a race whose program ends during the next test", true, nullptr});
    cases.push_back({"the test during which that program ends", false, nullptr});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.test);
    const std::size_t at = r.out.find(std::string(" - ") + c.test + "\n");
    ASSERT_NE(at, std::string::npos) << text;
    const std::size_t next = r.out.find("# Subtest:", at);
    const std::string shown = r.out.substr(at, next == std::string::npos ? std::string::npos : next - at);
    const std::string verdict = c.fails ? "not ok " : "ok ";
    EXPECT_EQ(r.out.compare(r.out.rfind('\n', at) + 1, verdict.size(), verdict), 0)
        << (c.fails ? "the test failed\n" : "the test passed\n") << shown;
    if (c.symptom) {
      EXPECT_NE(shown.find(c.symptom), std::string::npos) << shown;
    }
    const std::size_t head = shown.find("==== sanitizer report of harness_planting (process ");
    if (!c.fails) {
      EXPECT_EQ(head, std::string::npos) << shown;
      continue;
    }
    ASSERT_NE(head, std::string::npos) << shown;
    EXPECT_NE(shown.find(planted_error(), head), std::string::npos) << shown;
    EXPECT_NE(shown.find(planted_function(), head), std::string::npos) << shown;
  }
}

// A program that a test left running (a test whose stop of another program
// threw first leaves it so) is stopped at the file's end even when the
// file's last look for reports fails: the file ends, failing by both, and
// the program is gone (tests/harness/e2e/left-running.test.mjs). Were it
// left, Node would wait for it, and the end-to-end run with it, for ever.
TEST(TestHarness, AProgramATestLeftRunningIsStoppedWhenTheFilesLastCheckFails) {
  KV_SKIP_UNLESS_SANITIZED("only a sanitizer build's files look for reports at their end");
  const std::string e2e = std::string(KORVENDAL_SOURCE_DIR) + "/tests/e2e";
  if (!std::filesystem::exists(e2e + "/node_modules"))
    GTEST_SKIP() << "the end-to-end tests' packages are not installed (`make test` installs them before the unit "
                    "tests, and tests/e2e/run.sh before its files)";
  const std::string file = std::string(KORVENDAL_SOURCE_DIR) + "/tests/harness/e2e/left-running.test.mjs";
  // Ten minutes: the file ends within seconds, or never.
  const auto r = test_support::run_program(
      {"/usr/bin/timeout", "-s", "KILL", "600", "/usr/bin/env", std::string("KORVENDAL_BUILD=") + KORVENDAL_BINARY_DIR,
       std::string("KORVENDAL_SOURCE_DIR=") + KORVENDAL_SOURCE_DIR, "node", "--test", "--test-reporter=tap", file});
  std::filesystem::remove_all(std::string(KORVENDAL_BINARY_DIR) + "/sanitizer-reports/e2e/left-running.test.mjs");
  const std::string text = r.out + r.err;
  ASSERT_NE(r.exit_code, 128 + SIGKILL) << "the file did not end within ten minutes:\n" << text;
  EXPECT_NE(r.exit_code, 0) << text;
  EXPECT_NE(text.find("ok 1 - a test that leaves a program running"), std::string::npos) << text;
  EXPECT_NE(text.find("left running by the tests: sleep ended by SIGTERM on SIGTERM"), std::string::npos) << text;
  EXPECT_NE(text.find("planted: a report found as the file ends"), std::string::npos) << text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("left running: process (\\d+)"))) << text;
  EXPECT_FALSE(std::filesystem::exists("/proc/" + m[1].str())) << "process " << m[1] << " still lives";
}

}  // namespace
