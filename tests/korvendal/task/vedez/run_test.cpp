/*
 * Tests for the key=value option reader and for the runner that turns an argument list into
 * scheduler calls. RunnerTest loads the package, registers a no-op builtin for the workflow files
 * to name, and installs a RecordingScheduler for the test's length, restoring the previous one in
 * TearDown. Workflow files go to a temporary folder that serves as the code directory. The tests
 * then compare the logged command line, the printed (workflow, variables) pair and the scheduler's
 * recorded calls against exact expected strings.
 */
#include "korvendal/task/vedez/run.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/literal.hpp"
#include "base/text.hpp"
#include "base/output.hpp"
#include "base/warnings.hpp"
#include "korvendal/task/vedez/base_v2.hpp"
#include "korvendal/task/vedez/vedez.hpp"
#include "platform/vedez/builtins.hpp"
#include "platform/vedez/cli.hpp"
#include "support/env.hpp"
#include "platform/vedez/schedule.hpp"
#include "platform/vedez/template.hpp"
#include "support/expect.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace kv = korvendal::vedez;
namespace pv = platform::vedez;
using base::Value;
using test_support::LogCapture;

// ---------------------------------------------------------------- key=value

TEST(ParseDynamicOptionValue, ReadsLiteralsTuplesAndTexts) {
  // Worked cases: "1,2," reads as the tuple (1, 2) because a trailing comma adds no item, "Q1, Q2"
  // keeps the space in ' Q2' because text items are not stripped, "1+2" is no literal and stays
  // text while "1+2j" is a complex number, and "b=c" is text because the key has already been
  // split off.
  const std::pair<const char*, const char*> cases[] = {
      {"1", "1"},
      {"1.5", "1.5"},
      {"True", "True"},
      {"None", "None"},
      {"[1, 2]", "[1, 2]"},
      {"1+2j", "(1+2j)"},
      {"1,2", "(1, 2)"},
      {"1,2,", "(1, 2)"},
      {"4.50e+00", "4.5"},
      {"4.50e+00,5.00e+00", "(4.5, 5.0)"},
      {"Q1", "'Q1'"},
      {"Q1,Q2", "('Q1', 'Q2')"},
      {"Q1,Q2,", "('Q1', 'Q2')"},
      {"1,Q2", "(1, 'Q2')"},
      {"a,,b", "('a', '', 'b')"},
      {"a,,", "('a', '')"},
      {",", "('',)"},
      {"Q1, Q2", "('Q1', ' Q2')"},
      {"1+2", "'1+2'"},
      {"  [1, 2]", "[1, 2]"},
      {"b=c", "'b=c'"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(base::repr(kv::parse_dynamic_option_value(text)), expected) << text;
  }
}

// Python's other literals read as the literal reader reads them; what is
// no literal (an unknown character name too) stays text.
TEST(ParseDynamicOptionValue, ReadsBytesBigIntsNamedCharactersAndEllipsis) {
  // An unknown character name leaves the whole quoted text as a string, backslash included, and
  // only "..." reads as Ellipsis; the bare word Ellipsis stays text.
  const std::pair<const char*, const char*> cases[] = {
      {"b'x'", "b'x'"},
      {"b\"\\x00\\xff\"", "b'\\x00\\xff'"},
      {"\"\\N{BULLET}\"", "'\u2022'"},
      {"'\\N{LATIN SMALL LETTER A}'", "'a'"},
      {"1267650600228229401496703205376", "1267650600228229401496703205376"},
      {"-1180591620717411303424", "-1180591620717411303424"},
      {"0x1_0000_0000_0000_0000", "18446744073709551616"},
      {"...", "Ellipsis"},
      {"(..., [b'', -1180591620717411303424], {b'k': '\\N{BULLET}'})",
       "(Ellipsis, [b'', -1180591620717411303424], {b'k': '\u2022'})"},
      {"b'x',...", "(b'x', Ellipsis)"},
      {"Q1,...,18446744073709551616", "('Q1', Ellipsis, 18446744073709551616)"},
      {"'\\N{NO SUCH NAME}'", "\"'\\\\N{NO SUCH NAME}'\""},
      {"Ellipsis", "'Ellipsis'"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(base::repr(kv::parse_dynamic_option_value(text)), expected) << text;
  }
  // The same reader serves every pair of parse_dynamic_options, so the value kinds are checked
  // here with the predicates rather than only through repr.
  const base::Dict d = kv::parse_dynamic_options({"raw=b'x'", "big=1267650600228229401496703205376", "e=..."});
  EXPECT_TRUE(d.at(Value("raw")).is_bytes());
  EXPECT_TRUE(d.at(Value("big")).is_big_int());
  EXPECT_TRUE(d.at(Value("e")).is_ellipsis());
}

// What the launchers write for a keyword reads back as the same value.
TEST(ParseDynamicOptions, LauncherOptionTextsReadBackAsTheirValues) {
  // Round trip: option_text writes a value and parse_dynamic_option_value must read back an equal
  // value, across Ellipsis, bytes, negative ints beyond 64 bits, plain text, floats and nested
  // containers.
  const Value values[] = {Value(base::kEllipsis), base::literal_eval("[..., b'\\x00', -1267650600228229401496703205376]"),
                          Value("Q0"), Value(1.5), base::literal_eval("{'a': (..., '\\N{BULLET}')}")};
  for (const Value& v : values) {
    EXPECT_EQ(kv::parse_dynamic_option_value(kv::option_text(v)), v) << v.repr();
  }
  // Ellipsis must be written as "...", because the word Ellipsis would read back as text.
  EXPECT_EQ(kv::option_text(Value(base::kEllipsis)), "...");
}

TEST(ParseDynamicOptions, KeepsFirstPositionAndLastValue) {
  // "a=b=c" splits at the first '=', giving a the value 'b=c'; the later "a=2" replaces that
  // value, but a keeps its first place, so the order is a, sample-num, x.
  const base::Dict d = kv::parse_dynamic_options({"a=b=c", "sample-num=3", "x=1", "a=2"});
  EXPECT_EQ(Value(d).repr(), "{'a': 2, 'sample-num': 3, 'x': 1}") ;
}

TEST(ParseDynamicOptions, WordCharactersOfAnyScript) {
  // Keys may hold word characters of other scripts, and a trailing newline is dropped from a
  // value; an empty list gives an empty dict.
  EXPECT_EQ(Value(kv::parse_dynamic_options({"q_比特2=1", "a=b\n"})).repr(), "{'q_比特2': 1, 'a': 'b'}");
  EXPECT_TRUE(kv::parse_dynamic_options({}).empty());
}

TEST(ParseDynamicOptions, RefusesOtherForms) {
  // Each bad text follows a good "ok=1", so the error must name the bad pair itself; a newline
  // inside a value, as in "a=1\n2", is refused, unlike the trailing one above.
  for (const char* text : {"novalue", "a=", "1a=2", "-a=2", "a b=2", "a=1\n2", "ü=1"}) {
    test_support::expect_error<base::ValueError>(
        [&] { kv::parse_dynamic_options({"ok=1", text}); },
        std::string("Invalid argument format: ") + text + ". Expected format is key=value.");
  }
}

TEST(ParseDynamicOptions, UnhashableKeysAndDeepNestingFail) {
  // A list as a dict key fails with the same TypeError text that Python gives.
  test_support::expect_error<base::TypeError>([] { kv::parse_dynamic_option_value("{[1]: 2}"); },
                                              "unhashable type: 'list'");
  // Ten thousand levels of brackets must fail with a ValueError naming the 200-level limit rather
  // than being read.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  test_support::expect_error_containing<base::ValueError>([&] { kv::parse_dynamic_options({"x=" + deep}); },
                                                          "nested deeper than 200 levels");
}

// ---------------------------------------------------------------- runner

// Records the scheduler calls; fails the calls named in `fail` with a
// calibration failure (the first `fail_times` of them).
class RecordingScheduler : public pv::Scheduler {
 public:
  // One string per scheduler call: the verb, workflow id, code and data folders, then the flags
  // that were set, so tests can compare whole sequences.
  std::vector<std::string> calls;
  std::string fail;
  // The default is large enough that every call to the workflow named in `fail` fails.
  int fail_times = 1 << 30;

  boost::asio::awaitable<void> run(pv::WorkflowPtr wf, std::string code, std::string data,
                                   pv::RunOptions o) override {
    record("run " + wf->workflow_id() + " " + code + " " + data + (o.plot ? " plot" : ""));
    co_return;
  }
  boost::asio::awaitable<void> maintain(pv::WorkflowPtr wf, std::string code, std::string data,
                                        pv::MaintainOptions o) override {
    record("maintain " + wf->workflow_id() + " " + code + " " + data + (o.run ? " run" : "") +
           (o.plot ? " plot" : "") + (o.fail_fast ? " fail_fast" : ""));
    // The && stops other workflows' calls from using up fail_times. With fail_times = 2, the first
    // call tests 2 > 0 and fails, the second tests 1 > 0 and fails, and the third tests 0 > 0 and
    // goes through.
    if (wf->workflow_id() == fail && fail_times-- > 0) throw pv::CalibrationFailedError("failed " + fail);
    co_return;
  }

 private:
  void record(const std::string& c) { calls.push_back(c); }
};

class RunnerTest : public ::testing::Test {
 protected:
  // The package must be loaded before the builtin is added and the recorder installed; the
  // scheduler that was there before is kept for TearDown.
  void SetUp() override {
    kv::load_package();
    pv::add_builtin({"test.noop", {}, [](pv::Module&, const base::List&) { return Value(); }});
    previous_ = pv::set_scheduler(scheduler_);
  }
  void TearDown() override { pv::set_scheduler(previous_); }

  // Each workflow gets the no-op builtin for calibrate and check and None for both analyzers;
  // `lines` adds fields such as depends.
  void workflow(const std::string& name, const std::string& lines) {
    code_.write(name, "calibrate = builtin('test.noop')\nanalyze = None\ncheck = builtin('test.noop')\n"
                      "check_analyze = None\n" + lines);
  }
  // The logged command in FlagsAndNoneInTheCommandLine shows the order: workflow, code, data, api,
  // plot, no-dependents, retry, freeze; fail_fast follows. Data is code/d, and the api None is
  // written as the word None.
  base::List args(const std::string& wf, int retry, bool fail_fast, bool no_dependents = false) {
    return {Value(wf), Value(code_.str()), Value(code_.str() + "/d"), Value(), Value(false), Value(no_dependents),
            Value(retry), Value(false), Value(fail_fast), Value(true)};
  }

  test_support::TempDir code_;
  std::shared_ptr<RecordingScheduler> scheduler_ = std::make_shared<RecordingScheduler>();
  std::shared_ptr<pv::Scheduler> previous_;
};

TEST_F(RunnerTest, InProcessLauncherLogsTheCommandAndMaintainsOnce) {
  // The workflow lies below WORK_DIR, the launcher's code directory.
  const std::string dir = "vedez-runner-" + std::to_string(::getpid());
  // The pid in the folder name keeps concurrent test processes apart below the shared WORK_DIR.
  std::filesystem::create_directories(kv::WORK_DIR() + "/" + dir);
  std::ofstream(kv::WORK_DIR() + "/" + dir + "/wf.py") << "calibrate = builtin('test.noop')\nanalyze = None\n";
  LogCapture log({"vedez"});
  base::CatchWarnings warnings;
  auto out = std::make_shared<std::ostringstream>();
  // Printed output is swapped into `out` and put back before the folder is removed and anything is
  // checked.
  auto saved = base::swap_out(out);
  // Retry 1 shows as --retry 1; the launcher supplies WORK_DIR as code, WORK_DIR/tmp/maintain_logs
  // as data and utils.config_api as api, and maintains once with run, plot and fail_fast.
  const Value tid = kv::call_interface_in_process(dir + "/wf.py", Value(1));
  base::swap_out(saved);
  std::filesystem::remove_all(kv::WORK_DIR() + "/" + dir);
  EXPECT_EQ(tid, Value());
  const std::string c = kv::WORK_DIR();
  EXPECT_EQ(log.lines().at(0), "info|[CMD]: run " + dir + "/wf.py --code " + c + " --data " + c +
                                   "/tmp/maintain_logs --api utils.config_api --plot --retry 1");
  EXPECT_EQ(scheduler_->calls,
            (std::vector<std::string>{"maintain " + dir + "/wf.py " + c + " " + c + "/tmp/maintain_logs run plot fail_fast"}));
  EXPECT_EQ(out->str(), "");
}

TEST_F(RunnerTest, FlagsAndNoneInTheCommandLine) {
  test_support::TempDir cwd(true);
  cwd.write("wf.py", "calibrate = builtin('test.noop')\nanalyze = None\n");
  LogCapture log({"vedez"});
  base::CatchWarnings warnings;
  // A None argument is written as the word None, and the expected line ends with a space after
  // --freeze.
  kv::run_to_completion({Value("wf.py"), Value(), Value(), Value(), Value(true), Value(true), Value(2), Value(true),
                         Value(false)},
                        {});
  EXPECT_EQ(log.lines().at(0), "info|[CMD]: run wf.py --code None --data None --api None --plot --no-dependents --retry 2 --freeze ");
}

TEST_F(RunnerTest, TemplateVariablesMakeAPairThatIsPrinted) {
  code_.write("t.py", "calibrate = builtin('test.noop')\nanalyze = None\nqubits = VAR(['Q0'])\n");
  auto out = std::make_shared<std::ostringstream>();
  auto saved = base::swap_out(out);
  base::CatchWarnings warnings;
  // With no_dependents set, the scheduler gets `run` rather than `maintain`; the extra key=value
  // text goes at the end of the list.
  base::List a = args("t.py", 1, false, true);
  a.emplace_back("qubits=['Q1', 'Q2']");
  kv::run_to_completion(a);
  base::swap_out(saved);
  EXPECT_EQ(out->str(), "('t.py', {'qubits': ['Q1', 'Q2']})\n");
  ASSERT_EQ(scheduler_->calls.size(), 1u);
  // The variables make a template instance under run/ whose name begins t_tmp, and that instance
  // is what gets run.
  EXPECT_TRUE(scheduler_->calls[0].starts_with("run run/t_tmp")) << scheduler_->calls[0];
}

// Bytes, big ints, named characters and Ellipsis from the command line reach
// the printed pair and the template instance, which reads back the same
// values.
TEST_F(RunnerTest, EveryLiteralKindReachesThePairAndTheInstance) {
  code_.write("t.py", "calibrate = builtin('test.noop')\nanalyze = None\nraw = VAR(b'')\nname = VAR('')\n"
                      "big = VAR(0)\nrest = VAR(None)\n");
  auto out = std::make_shared<std::ostringstream>();
  auto saved = base::swap_out(out);
  base::CatchWarnings warnings;
  base::List a = args("t.py", 1, false, true);
  for (const char* option : {"raw=b'\\x00\\xff'", "name=\"\\N{BULLET}\"", "big=-1180591620717411303424",
                             "rest=(..., [b'x', 1267650600228229401496703205376])"}) {
    a.emplace_back(option);
  }
  kv::run_to_completion(a);
  base::swap_out(saved);
  EXPECT_EQ(out->str(),
            "('t.py', {'raw': b'\\x00\\xff', 'name': '\u2022', 'big': -1180591620717411303424, "
            "'rest': (Ellipsis, [b'x', 1267650600228229401496703205376])})\n");
  ASSERT_EQ(scheduler_->calls.size(), 1u);
  const std::string call = scheduler_->calls[0];
  // The instance lies between the four characters of "run " and the next space.
  const std::string instance = call.substr(4, call.find(' ', 4) - 4);  // "run <instance> <code> ..."
  std::ifstream in(code_.path() / instance);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The instance file stores each variable as a VAR(...) line, the tuple in parentheses, and
  // decode_mapping must read the same values back from it.
  EXPECT_NE(text.find("rest = VAR((..., [b'x', 1267650600228229401496703205376]))\n"), std::string::npos) << text;
  EXPECT_EQ(Value(pv::decode_mapping(text)).repr(),
            "{'raw': b'\\x00\\xff', 'name': '\u2022', 'big': -1180591620717411303424, "
            "'rest': (Ellipsis, [b'x', 1267650600228229401496703205376])}");
}

TEST_F(RunnerTest, RetriesCalibrationFailuresWithWarnings) {
  workflow("wf.py", "");
  scheduler_->fail = "wf.py";
  scheduler_->fail_times = 2;
  LogCapture log({"vedez"});
  // Retry 3 with two failures: fail, fail, succeed makes 3 calls and two warnings numbered out of
  // 3, after the command line at index 0.
  kv::run_to_completion(args("wf.py", 3, false));
  EXPECT_EQ(scheduler_->calls.size(), 3u);
  const auto lines = log.lines();
  EXPECT_EQ(lines.at(1), "warning|Calibration failed, retrying (1/3)");
  EXPECT_EQ(lines.at(2), "warning|Calibration failed, retrying (2/3)");
  EXPECT_EQ(lines.size(), 3u);
}

TEST_F(RunnerTest, TheLastAttemptsFailurePropagates) {
  workflow("wf.py", "");
  scheduler_->fail = "wf.py";
  // With retry 1 there is a single attempt, so its failure reaches the caller with the scheduler's
  // message.
  test_support::expect_error<pv::CalibrationFailedError>([&] { kv::run_to_completion(args("wf.py", 1, false)); },
                                                         "failed wf.py");
}

TEST_F(RunnerTest, EntriesRunInOrderAndFailFastSkipsTheRest) {
  for (const char* n : {"A.py", "B.py", "C.py"}) workflow(n, "");
  code_.write("E.py", "entries = ['A.py', 'B.py', 'C.py']\n");
  scheduler_->fail = "B.py";
  // Without fail_fast, B's failure still lets C run, so all three are called before the error is
  // thrown; with fail_fast, the calls stop after B.
  EXPECT_THROW(kv::run_to_completion(args("E.py", 1, false)), pv::CalibrationFailedError);
  EXPECT_EQ(scheduler_->calls.size(), 3u);
  scheduler_->calls.clear();
  EXPECT_THROW(kv::run_to_completion(args("E.py", 1, true)), pv::CalibrationFailedError);
  EXPECT_EQ(scheduler_->calls.size(), 2u);
  // A calibration failure with attempts left runs all three again.
  scheduler_->calls.clear();
  // fail_times 1 with retry 2: the first pass A, B (fails), C makes 3 calls, and the second
  // attempt runs all three again, making 6.
  scheduler_->fail_times = 1;
  kv::run_to_completion(args("E.py", 2, false));
  EXPECT_EQ(scheduler_->calls.size(), 6u);
}

TEST_F(RunnerTest, ACycleIsLoggedAndNothingIsScheduled) {
  workflow("A.py", "depends = ['B.py']\n");
  workflow("B.py", "depends = ['A.py']\n");
  LogCapture log({"vedez"});
  // The cycle is reported as the path A.py, B.py, A.py, logged at error level, and raised before
  // any scheduler call.
  test_support::expect_error<kv::CycleError>([&] { kv::run_to_completion(args("A.py", 1, false)); },
                                             "('nodes are in a cycle', ['A.py', 'B.py', 'A.py'])");
  EXPECT_TRUE(log.contains("error|Workflow A.py has a circular dependency: ('nodes are in a cycle', "
                           "['A.py', 'B.py', 'A.py'])"))
      << log.text();
  EXPECT_TRUE(scheduler_->calls.empty());
}

TEST_F(RunnerTest, RetryZeroRunsNothing) {
  workflow("wf.py", "");
  // Retry 0 makes no attempt at all and raises nothing.
  kv::run_to_completion(args("wf.py", 0, false));
  EXPECT_TRUE(scheduler_->calls.empty());
}

TEST_F(RunnerTest, AnInvalidArgumentStopsBeforeAnythingIsLoaded) {
  base::List a = args("missing.py", 1, false);
  a.emplace_back("nonsense");
  // The malformed option is rejected before missing.py is looked for, so the error is the format
  // ValueError, not a missing file.
  test_support::expect_error<base::ValueError>([&] { kv::run_to_completion(a); },
                                               "Invalid argument format: nonsense. Expected format is key=value.");
}

TEST(InProcessLauncher, WorkDirSurvivesAChangeOfDirectory) {
  kv::load_package();
  // TempDir(true) changes the working directory into itself; WORK_DIR must keep the value read
  // before the change.
  const std::string before = kv::WORK_DIR();
  {
    test_support::TempDir elsewhere(true);
    EXPECT_EQ(kv::WORK_DIR(), before);
    // runner_arguments fills the same ten positions with the launcher's defaults and appends each
    // variable as key=value text written as a literal.
    const base::List a = kv::runner_arguments("w.py", Value(""), {}, {{"qubits", base::list({"Q0", "Q1"})}});
    EXPECT_EQ(Value(a).repr(), "['w.py', " + base::repr(Value(before)) + ", " +
                                   base::repr(Value(before + "/tmp/maintain_logs")) +
                                   ", 'utils.config_api', False, '', 1, '', True, True, \"qubits=['Q0', 'Q1']\"]");
  }
}

TEST(EventLoop, AThreadRunningALoopIsRefused) {
  kv::load_package();
  // The builtin calls run_to_completion while a calibration is already running; that inner call's
  // refusal surfaces wrapped in a CalibrationFailedError carrying the asyncio message.
  pv::add_builtin({"test.nested", {}, [](pv::Module&, const base::List&) {
                     kv::run_to_completion({});
                     return Value();
                   }});
  test_support::TempDir code;
  code.write("n.py", "calibrate = builtin('test.nested')\nanalyze = None\n");
  base::CatchWarnings warnings;
  test_support::expect_error_containing<pv::CalibrationFailedError>(
      [&] {
        kv::run_to_completion({Value("n.py"), Value(code.str()), Value(code.str() + "/d"), Value(), Value(false),
                               Value(true), Value(1), Value(false), Value(false)});
      },
      "asyncio.run() cannot be called from a running event loop");
}

}  // namespace

namespace {

TEST_F(RunnerTest, TheRunCommandTakesMissingOptionsFromTheConfiguration) {
  workflow("wf.py", "");
  test_support::IsolatedConfig config;
  // The configuration supplies no-dependents, so the call is `run`, with plot from -p and the
  // given code and data folders.
  config.env().set("VEDEZ_RUN_NO_DEPENDENTS", "yes");
  std::string out;
  EXPECT_EQ(platform::vedez::cli::invoke({"run", "wf.py", "-p", "--code", code_.str(), "--data", "d"}, out), 0) << out;
  EXPECT_EQ(scheduler_->calls, (std::vector<std::string>{"run wf.py " + code_.str() + " d plot"}));
  config.env().set("VEDEZ_RUN_RETRY", "0");
  // VEDEZ_RUN_RETRY 0 from the configuration schedules nothing, so the uncleared list still holds
  // only the first call.
  EXPECT_EQ(platform::vedez::cli::invoke({"run", "wf.py", "--code", code_.str()}, out), 0) << out;
  EXPECT_EQ(scheduler_->calls.size(), 1u);
}

TEST_F(RunnerTest, TheRunCommandsExitCodes) {
  std::string out;
  // No workflow argument exits with code 2; a missing workflow exits with 1 and prints its full
  // path below the code folder.
  EXPECT_EQ(platform::vedez::cli::invoke({"run"}, out), 2);
  out.clear();
  EXPECT_EQ(platform::vedez::cli::invoke({"run", "missing.py", "--code", code_.str()}, out), 1);
  EXPECT_EQ(out, "Error: FileNotFoundError: File not found: " + code_.str() + "/missing.py\n");
}

}  // namespace
