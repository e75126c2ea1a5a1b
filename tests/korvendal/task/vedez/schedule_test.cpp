// The framework's default scheduler over workflows the system's loader
// loads, and binding the framework's registry to a config API.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/warnings.hpp"
#include "korvendal/task/vedez/config_api.hpp"
#include "korvendal/task/vedez/run.hpp"
#include "korvendal/task/vedez/vedez.hpp"
#include "platform/vedez/builtins.hpp"
#include "platform/vedez/registry.hpp"
#include "platform/vedez/schedule.hpp"
#include "platform/vedez/storage.hpp"
#include "support/env.hpp"
#include "support/expect.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace kv = korvendal::vedez;
namespace pv = platform::vedez;
using base::Value;

// Builtins that record which workflow ran what.
std::vector<std::string>& calls() {
  // A function-local static holds the record for every test in this file; SetUp clears it, so each
  // test compares only the calls its own runs made.
  static std::vector<std::string> c;
  return c;
}

// Each test gets a fresh temporary code directory and test builtins registered anew in SetUp,
// which must run before any workflow file refers to them by name.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::load_package();
    calls().clear();
    // record(what) makes a builtin that appends "<module name> <what>" and returns the module's
    // `result`; with result = 7 that value is what analyze later receives, as in "C analyze 7".
    auto record = [](const char* what) {
      return [what](pv::Module& m, const base::List&) {
        calls().push_back(m.get("name").as_text() + " " + what);
        return m.get("result");
      };
    };
    pv::add_builtin({"test.calibrate", {}, record("calibrate")});
    pv::add_builtin({"test.check", {}, record("check")});
    // analyze records the repr of its single argument, so the expected lists show which data
    // reached it.
    pv::add_builtin({"test.analyze", {{"data"}}, [](pv::Module& m, const base::List& a) {
                       calls().push_back(m.get("name").as_text() + " analyze " + a.at(0).repr());
                       return Value();
                     }});
    // check_analyze writes the module's check_state into the report it is given and returns that
    // report; the state decides whether the dependency is calibrated again.
    pv::add_builtin({"test.check_analyze", {{"report"}, {"history"}}, [](pv::Module& m, const base::List& a) {
                       auto r = a.at(0).as<pv::Report>();
                       r->state = m.get("check_state").as_text();
                       calls().push_back(m.get("name").as_text() + " check_analyze");
                       return a.at(0);
                     }});
  }

  // Each workflow file names itself, sets result = 7 and binds calibrate and analyze to the
  // recording builtins; `extra` adds lines such as depends or check.
  void workflow(const std::string& name, const std::string& extra) {
    code_.write(name + ".py", "name = '" + name + "'\nresult = 7\ncalibrate = builtin('test.calibrate')\n"
                              "analyze = builtin('test.analyze')\n" + extra);
  }
  // The data directory is <code>/data, where the reports are stored; the sixth value carries
  // no_dependents.
  void run(const std::string& wf, bool no_dependents = false) {
    kv::run_to_completion({Value(wf + ".py"), Value(code_.str()), Value(code_.str() + "/data"), Value(), Value(false),
                           Value(no_dependents), Value(1), Value(false), Value(false), Value(true)});
  }

  test_support::TempDir code_;
  base::CatchWarnings warnings_;
};

// C is a dependency of both A and B yet is calibrated once, before B, and A comes last; with
// no_dependents set, only A is calibrated.
TEST_F(SchedulerTest, MaintainCalibratesDependenciesDepthFirstThenTheTarget) {
  workflow("C", "");
  workflow("B", "depends = ['C.py']\n");
  workflow("A", "depends = ['B.py', 'C.py']\n");
  run("A");
  EXPECT_EQ(calls(), (std::vector<std::string>{"C calibrate", "C analyze 7", "B calibrate", "B analyze 7",
                                               "A calibrate", "A analyze 7"}));
  // The stored report of A holds what its analyze was given, the module's result 7.
  auto report = pv::load_report(code_.str() + "/data", "A.py");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->data, Value(7));
  calls().clear();
  run("A", true);
  EXPECT_EQ(calls(), (std::vector<std::string>{"A calibrate", "A analyze 7"}));
}

// The first run has no stored report of B, so B is calibrated; once a report exists B is only
// checked, and it is calibrated again only after check_state becomes 'Outdated'.
TEST_F(SchedulerTest, ACheckedDependencyWithAStoredReportIsRecalibratedOnlyWhenNotOk) {
  workflow("B", "check = builtin('test.check')\ncheck_analyze = builtin('test.check_analyze')\ncheck_state = 'OK'\n");
  workflow("A", "depends = ['B.py']\n");
  run("A");  // no report of B yet: calibrated
  EXPECT_EQ(calls()[0], "B calibrate");
  calls().clear();
  run("A");
  EXPECT_EQ(calls(), (std::vector<std::string>{"B check", "B check_analyze", "A calibrate", "A analyze 7"}));
  workflow("B", "check = builtin('test.check')\ncheck_analyze = builtin('test.check_analyze')\n"
                "check_state = 'Outdated'\n");
  calls().clear();
  run("A");
  EXPECT_EQ(calls(), (std::vector<std::string>{"B check", "B check_analyze", "B calibrate", "B analyze 7",
                                               "A calibrate", "A analyze 7"}));
}

// The error names the file, the builtin that failed and the raised error's type and message.
TEST_F(SchedulerTest, AFailingCalibrationIsACalibrationFailure) {
  pv::add_builtin({"test.fail", {}, [](pv::Module&, const base::List&) -> Value {
                     throw base::ValueError("no signal");
                   }});
  code_.write("F.py", "calibrate = builtin('test.fail')\nanalyze = None\n");
  test_support::expect_error<pv::CalibrationFailedError>(
      [&] { run("F"); }, "Calibration of F.py failed in calibrate: ValueError: no signal");
}

// A module that does not exist throws and binds nothing; the default binding writes a registry
// value to parameters.pkl in the working directory, and the API found before is put back at the
// end.
TEST(BindConfigApi, InstallsAModulesOperationsOrNothing) {
  test_support::TempDir cwd(true);
  test_support::IsolatedConfig config;
  const pv::ConfigApi before = pv::current_config_api();
  EXPECT_THROW(kv::bind_config_api("no_such_config_module"), base::Error);
  kv::bind_config_api();  // the system registry's storage: the parameter file here
  pv::Registry().set("Q0.f", Value(5.0));
  EXPECT_TRUE(std::filesystem::exists(cwd.path() / "parameters.pkl"));
  pv::set_config_api(before);
}

}  // namespace
