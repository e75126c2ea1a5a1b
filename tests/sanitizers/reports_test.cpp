// The sanitizer builds report faults of our own on every road they take.
// The programs of this folder make such faults, and run under the options
// and suppressions every test has (CTest's environment):
//   - leaks beside the third-party code whose leaks are left aside, some of
//     them made during an import or called by that code, Python objects
//     among them, and those on the roads the leak check cannot see, in a
//     program that loads the interpreter as a shared library and in one
//     that carries it in itself (sanitizer_leaks, sanitizer_leaks_carried),
//   - a race beside the third-party code whose races are suppressed
//     (sanitizer_races), and one between a server's threads that only a
//     socket orders (sanitizer_socket_race),
//   - a read inside a vector's spare capacity and undefined behaviour in a
//     program whose standard error goes nowhere (sanitizer_faults).
// Their reports must show each fault of ours, in a file named after the
// program, and nothing else: what the third-party code did beside them
// stays suppressed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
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

// What a program left in a folder of reports of its own.
struct ProgramRun {
  int exit_code = -1;
  std::string err;
  // Every report file's text, each after a line "==== FILE NAME".
  std::string reports;
};

// Runs argv with the test's sanitizer options, `extra` added to each (and
// `leak_extra` to LeakSanitizer's), and its reports written to a folder of
// its own instead of the test's (here they are expected).
ProgramRun run_for_reports(const std::vector<std::string>& args, const std::string& extra = "",
                           const std::string& leak_extra = "") {
  test_support::TempDir dir;
  std::vector<std::string> argv{"/usr/bin/env"};
  for (const std::string var : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* now = std::getenv(var.c_str());
    argv.push_back(var + "=" + (now ? std::string(now) + ":" : "") + extra +
                   (var == "LSAN_OPTIONS" ? leak_extra : "") + "log_path=" + dir.str() + "/report");
  }
  argv.insert(argv.end(), args.begin(), args.end());
  const test_support::ProgramResult r = test_support::run_program(argv);
  ProgramRun run{r.exit_code, r.err, ""};
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    std::ifstream in(entry.path());
    std::ostringstream s;
    s << in.rdbuf();
    run.reports += "==== " + entry.path().filename().string() + "\n" + s.str();
  }
  return run;
}

// The reports of a run that a report must end with a failure.
std::string reports_of(const std::vector<std::string>& args) {
  const ProgramRun run = run_for_reports(args);
  EXPECT_NE(run.exit_code, 0) << "a report ends the program with a failure\n" << run.err;
  return run.reports;
}

bool built_with(const char* sanitizer) { return std::string(kvtest::kSanitizers).find(sanitizer) != std::string::npos; }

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

// The number of report files of `program` in a run's reports: named
// report.<program>.<process id>, as the runtimes name them with
// `log_exe_name` (the undefined-behaviour runtime too).
int files_of(const std::string& reports, const std::string& program) {
  const std::regex name("==== report\\." + program + "\\.[0-9]+");
  int n = 0;
  std::istringstream in(reports);
  std::string line;
  while (std::getline(in, line)) n += std::regex_match(line, name);
  return n;
}

// Whether a leak's blocks hold the address: its lines "0x<start> (<size> bytes)".
bool holds(const std::string& leak, std::uintptr_t address) {
  const std::regex object("\n0x([0-9a-f]+) \\(([0-9]+) bytes\\)");
  for (std::sregex_iterator it(leak.begin(), leak.end(), object), end; it != end; ++it) {
    const std::uintptr_t start = std::stoull((*it)[1], nullptr, 16);
    if (start <= address && address < start + std::stoull((*it)[2])) return true;
  }
  return false;
}

}  // namespace

// Every leak of ours is reported once, those made during an import too (a
// module's set-up, a function its top level calls, and our code that
// NumPy's import runs: an audit hook, a module of ours first imported
// there), and those our code makes when NumPy's or SciPy's compiled code
// calls it (numpy.vectorize, a leastsq model: one block a call), and
// nothing else: not what NumPy and SciPy keep, as they import or as their
// compiled code runs (a block that a library in NumPy's folder keeps),
// which the check leaves aside at exit by the first frame of each block's
// allocation that is our code or theirs. The stacks run through the
// interpreter's call and import functions above ours (a program with the
// interpreter unwinds its allocations fully), and so it is whether the
// program loads the interpreter as a shared library or carries it in
// itself, where the interpreter's frames lie in the program's file beside
// ours (as in `vedez`). Of the Python objects that a module's set-up loses,
// the tuples with the texts they hold and the bytes are reported; the list
// and the pybind11 instance are not, since the interpreter's own structures
// keep them reachable. Nor is an object of ours made of a block that NumPy
// made and freed to the interpreter's free lists: a tuple that another
// thread makes while NumPy imports, and a float made after NumPy's
// `tolist()` made its block. docs/sanitizers.md says so, and a change here
// tells it to say otherwise. The tuple of the module's set-up is known by
// where it lies (the interpreter may make it of an earlier tuple's block,
// with that one's stack), the text by its stack, and so is the float.
TEST(SanitizerReports, OurLeaksBesideThePackagesAreReportedAndTheUnseenRoadsStayAsDocumented) {
  if (!built_with("address"))
    GTEST_SKIP() << "leaks are found by AddressSanitizer's leak check, not under " << kvtest::kSanitizers;
  struct Case {
    const char* program;
    const char* interpreter;  // the start of the name of the file it lies in: "" for the program's own
  };
  const Case cases[] = {
      {"sanitizer_leaks", "libpython3"},
      {"sanitizer_leaks_carried", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const ProgramRun run = run_for_reports({program(std::string("leak_program/") + c.program),
                                            std::string(KORVENDAL_SOURCE_DIR) + "/tests/sanitizers/leak_program"},
                                           "", "report_objects=1:");
    EXPECT_NE(run.exit_code, 0) << "a report ends the program with a failure\n" << run.err;
    const std::string& text = run.reports;
    EXPECT_EQ(files_of(text, c.program), 1) << text;
    std::smatch lies;
    ASSERT_TRUE(std::regex_search(run.err, lies, std::regex("interpreter in (.+)"))) << run.err;
    const std::string file = fs::path(lies[1].str()).filename().string();
    EXPECT_TRUE(*c.interpreter ? file.starts_with(c.interpreter) : file == c.program) << file;
    std::smatch at;
    ASSERT_TRUE(std::regex_search(run.err, at, std::regex("tuple at 0x([0-9a-f]+)"))) << run.err;
    const std::uintptr_t tuple = std::stoull(at[1], nullptr, 16);
    std::smatch made;
    ASSERT_TRUE(std::regex_search(run.err, made, std::regex("float at 0x([0-9a-f]+), of a block of numpy's: (\\w+)")))
        << run.err;
    const std::uintptr_t float_after_numpy = std::stoull(made[1], nullptr, 16);
    EXPECT_EQ(made[2], "True") << "the float is made of a block that numpy's tolist made";
    std::smatch calls;
    ASSERT_TRUE(
        std::regex_search(run.err, calls, std::regex("numpy called ([0-9]+) times, scipy called ([0-9]+) times")))
        << run.err;
    // The blocks a leak's line counts: "Direct leak of N byte(s) in M object(s)".
    const auto objects = [](const std::string& leak) {
      std::smatch m;
      return std::regex_search(leak, m, std::regex("in ([0-9]+) object")) ? std::stoi(m[1]) : 0;
    };

    const std::vector<std::string> seen{"leak_python_reference",      "leak_block_called_from_python",
                                        "leak_in_module_setup",       "leak_block_called_at_import",
                                        "leak_bytes_in_module_setup", "leak_block_in_an_audit_hook",
                                        "leak_block_in_late_module_setup", "leak_large_tuple_in_late_module_setup"};
    // Ours, called by the packages' compiled code: a block a call, reported
    // under as many stacks as there were roads to the call.
    const std::vector<std::string> called_by_the_packages{"leak_block_called_by_numpy", "leak_block_called_by_scipy"};
    // Beside what the packages keep, of which the program plants a block.
    const std::vector<std::string> unseen{"keep_a_block_as_the_package_does", "leak_list_in_module_setup",
                                          "leak_instance_in_module_setup", "leak_tuple_on_another_thread"};
    std::map<std::string, int> direct;
    int tuples = 0, texts = 0;
    for (const auto& leak : blocks(text, {"Direct leak of", "Indirect leak of"})) {
      for (const auto& name : unseen) EXPECT_FALSE(mentions(leak, name)) << "now seen: " << name << "\n" << leak;
      EXPECT_FALSE(holds(leak, float_after_numpy)) << "now seen: the float made after numpy's tolist\n" << leak;
      if (leak.starts_with("Indirect")) {
        // The texts the lost tuples hold.
        if (mentions(leak, "leak_large_tuple_in_late_module_setup")) continue;
        EXPECT_TRUE(mentions(leak, "leak_tuple_in_module_setup")) << "a leak that is not ours was reported:\n" << leak;
        ++texts;
        continue;
      }
      if (holds(leak, tuple)) {
        ++tuples;
        continue;
      }
      bool known = false;
      for (const auto& name : seen) {
        if (!mentions(leak, name)) continue;
        ++direct[name];
        known = true;
      }
      for (const auto& name : called_by_the_packages) {
        if (!mentions(leak, name)) continue;
        direct[name] += objects(leak);
        known = true;
      }
      EXPECT_TRUE(known) << "a leak that is not ours was reported:\n" << leak;
    }
    for (const auto& name : seen) EXPECT_EQ(direct[name], 1) << name << "\n" << text;
    EXPECT_EQ(direct["leak_block_called_by_numpy"], std::stoi(calls[1])) << text;
    EXPECT_EQ(direct["leak_block_called_by_scipy"], std::stoi(calls[2])) << text;
    EXPECT_GT(std::stoi(calls[2]), 1) << "leastsq called its model from its compiled code too";
    EXPECT_EQ(tuples, 1) << "the lost tuple\n" << text;
    EXPECT_EQ(texts, 1) << "the text that only the lost tuple holds\n" << text;
  }
}

TEST(SanitizerReports, OurRaceInACairoStreamCallbackIsReported) {
  if (!built_with("thread")) GTEST_SKIP() << "races are found by ThreadSanitizer, not under " << kvtest::kSanitizers;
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

// Between two threads of a server that serve two links in turn, a race
// that nothing orders but the client's round trip over a socket: the server
// runs with io_sync=0, as the stand-in does, so the round trip orders
// nothing. Under the default io_sync=1 the same run shows no race, which is
// what makes it a case of its own.
TEST(SanitizerReports, ARaceThatOnlyASocketOrdersIsReported) {
  if (!built_with("thread")) GTEST_SKIP() << "races are found by ThreadSanitizer, not under " << kvtest::kSanitizers;
  const std::string server = program("socket_race_program/sanitizer_socket_race");
  const std::string text = reports_of({server});
  EXPECT_EQ(files_of(text, "sanitizer_socket_race"), 1) << text;
  const auto races = blocks(text, {"WARNING: ThreadSanitizer:"});
  ASSERT_EQ(races.size(), 1u) << text;
  EXPECT_TRUE(mentions(races[0], "data race") && mentions(races[0], "count_request")) << races[0];

  const ProgramRun ordered = run_for_reports({server}, "io_sync=1:");
  EXPECT_EQ(ordered.exit_code, 0) << ordered.err;
  EXPECT_EQ(ordered.reports, "");
}

// A read one element past a vector's end, inside its spare capacity: the
// address build annotates std::vector, so this is a container overflow
// (without the annotations the block's end lies further on, and the read
// passes).
TEST(SanitizerReports, AReadInsideAVectorsSpareCapacityIsReported) {
  if (!built_with("address"))
    GTEST_SKIP() << "container overflows are found by AddressSanitizer, not under " << kvtest::kSanitizers;
  const std::string text = reports_of({program("fault_program/sanitizer_faults"), "container-overflow"});
  EXPECT_EQ(files_of(text, "sanitizer_faults"), 1) << text;
  EXPECT_TRUE(mentions(text, "ERROR: AddressSanitizer: container-overflow")) << text;
  EXPECT_TRUE(mentions(text, "read_past_the_end")) << text;
}

// Undefined behaviour in a program that a test starts with its standard
// error thrown away still leaves its report in the report folder, in a file
// named after the program (beside AddressSanitizer, GCC's
// undefined-behaviour runtime writes to standard error by itself:
// scripts/sanitizers/programs.cpp).
TEST(SanitizerReports, UndefinedBehaviourOfAProgramWhoseStandardErrorGoesNowhereIsReported) {
  if (!built_with("undefined"))
    GTEST_SKIP() << "undefined behaviour is found by UndefinedBehaviorSanitizer, not under " << kvtest::kSanitizers;
  const std::string text = reports_of(
      {"/bin/sh", "-c", "exec \"$0\" undefined 2>/dev/null", program("fault_program/sanitizer_faults")});
  EXPECT_EQ(files_of(text, "sanitizer_faults"), 1) << text;
  EXPECT_TRUE(mentions(text, "runtime error: signed integer overflow: 2147483647 + 2")) << text;
  EXPECT_TRUE(mentions(text, "overflow_a_sum")) << text;
}
