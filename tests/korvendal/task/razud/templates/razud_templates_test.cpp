// The template package: loading order effects, once-per-process loading,
// failed loads that leave nothing behind, what the builders print.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/errors.hpp"
#include "harness.hpp"
#include "korvendal/python/interpreter.hpp"
#include "korvendal/task/razud/base/base.hpp"

namespace {

using template_test::TemplateTest;
namespace rt = korvendal::razud_templates;

std::vector<std::string> sys_path() {
  korvendal::python::Gil gil;
  return korvendal::python::search_path();
}

class TemplatePackage : public TemplateTest {};

TEST_F(TemplatePackage, EveryLoadedTemplateButOptDeltaPutsTheWorkingDirectoryFirst) {
  const std::string cwd = std::filesystem::current_path().string();
  const auto before = sys_path();
  load("t1_1d");
  auto after = sys_path();
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.front(), cwd);
  load("spectrum");  // a second, identical entry at the front
  after = sys_path();
  ASSERT_EQ(after.size(), before.size() + 2);
  EXPECT_EQ(after[0], cwd);
  EXPECT_EQ(after[1], cwd);
  load("opt_delta");
  EXPECT_EQ(sys_path().size(), before.size() + 2);
  load("t1_1d");  // already loaded: nothing happens
  EXPECT_EQ(sys_path().size(), before.size() + 2);
}

TEST_F(TemplatePackage, AFailedLoginLeavesTheTemplateUnloadedAndTheNextLoadTriesAgain) {
  server().fail_at("login", 1, "ConnectionRefusedError", "[Errno 111] Connection refused");
  EXPECT_THROW(load("powershift"), base::ConnectionRefusedError);
  EXPECT_FALSE(rt::is_loaded("powershift"));
  auto& t = load("powershift");
  EXPECT_TRUE(rt::is_loaded("powershift"));
  EXPECT_EQ(t.module_name(), "razud_templates.powershift");
}

TEST_F(TemplatePackage, AnUnknownModuleIsNotFound) {
  try {
    load("nope");
    ADD_FAILURE();
  } catch (const base::ModuleNotFoundError& e) {
    EXPECT_STREQ(e.what(), "No module named 'razud_templates.nope'");
  }
}

TEST_F(TemplatePackage, TheFourTemplatesThatLogInDoSoAtLoad) {
  for (const auto& m : rt::module_names()) {
    server().reset_test();
    load(m);
    int logins = 0;
    for (const auto& c : server().calls()) logins += c.items()[0] == base::Value("login");
    const bool logs_in = m == "S21_template" || m == "S21vsflux_scan" || m == "powershift" ||
                         m == "rabi_in_group";
    EXPECT_EQ(logins, logs_in ? 1 : 0) << m;
  }
}

// A builder that prints what it builds prints every point once, also when
// the task before on the server started on another tree: a first point
// worked out ahead of the start, on the tree kept from that task, is then
// dropped and built again.
TEST_F(TemplatePackage, ABuilderThatPrintsPrintsEveryPointOnceAfterTheTreeChanged) {
  using base::Value;
  struct Case {
    const char* module;
    korvendal::templates::Kwargs kwargs;
    const char* each_point;  // a text printed once per point
    std::size_t points;
    const char* key;    // written between the tasks
    double value;
    const char* first;  // what the first point prints, on the changed tree
  };
  const std::vector<Case> cases = {
      {"S21_template",
       {{"qubits_use", base::list({"Q0"})}, {"frequency_start", -4e7}, {"frequency_end", 4e7}, {"sample_num", 5}},
       "\n[('!path'",
       5,
       "gate.Measure.Q0.params.frequency",
       5.26e9,
       "('param:frequency', 5220000000.0)"},
      {"spectrum_2d",
       {{"qubits", base::list({"Q0"})},
        {"drive_amp", 0.5},
        {"duration", 1e-07},
        {"freq", base::list({-1e6, 0.0, 1e6})},
        {"bias", base::list({-0.1, 0.1})},
        {"from_idle", false},
        {"absolute", false}},
       "drave_amp: 0.5\n",
       6,
       "gate.R.Q0.params.frequency",
       4.6e9,
       "('param:frequency', 4599000000.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    auto& t = load(c.module);
    korvendal::razud_base::call_interface(t, {}, c.kwargs);
    server().call("update", {Value(c.key), Value(c.value)});
    const std::size_t before = printed().size();
    korvendal::razud_base::call_interface(t, {}, c.kwargs);
    const std::string out = printed().substr(before);
    std::size_t n = 0;
    for (auto p = out.find(c.each_point); p != std::string::npos; p = out.find(c.each_point, p + 1)) ++n;
    EXPECT_EQ(n, c.points) << out;
    EXPECT_NE(out.find(c.first), std::string::npos) << out;
  }
}

}  // namespace
