// The entry points: the template variables they write, their defaults,
// renamings and fallbacks, and the record id they return.
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "korvendal/task/razud/templates/harness.hpp"
#include "korvendal/task/razud/tools/tools.hpp"

namespace {

using base::Value;
using template_test::TemplateTest;
namespace rt = korvendal::razud_tools;

// The fixture's load is reached through tpl, so each test reads back the variables that an entry
// point has just written into a template.
class EntryPoints : public TemplateTest {
 protected:
  korvendal::templates::Template& tpl(const char* module) { return load(module); }
};

TEST_F(EntryPoints, DragFallsBackToThePairZeroOneOnlyForNone) {
  const Value rid = rt::drag(base::list({"Q0"}), base::list({-2e-10, 2e-10}));
  EXPECT_TRUE(rid.is_int());
  EXPECT_EQ(tpl("allxy_drag").var("pulsePair"), base::list({0, 1}));
  // Besides the pairs, stage and N_repeat also get 1 when they are left out.
  EXPECT_EQ(tpl("allxy_drag").var("stage"), Value(1));
  EXPECT_EQ(tpl("allxy_drag").var("N_repeat"), Value(1));
  try {
    // The fifth argument overrides the pair fallback; any base::Error raised afterwards is
    // tolerated so that the check below still runs.
    rt::drag(base::list({"Q0"}), base::list({-2e-10, 2e-10}), 1, 1, Value(base::List{}));
  } catch (const base::Error&) {
    // An empty pair list is handed on as it is; what the template does with it is its own.
  }
  EXPECT_EQ(tpl("allxy_drag").var("pulsePair"), Value(base::List{}));
}

TEST_F(EntryPoints, S21vsfluxHandsTheScanQubitsTwiceAndFallsBackForTheReadQubits) {
  // freq and read_bias left none: refused before any task, after the variables are written.
  EXPECT_THROW(rt::s21vsflux(base::list({"Q0", "Q1"})), base::Error);
  auto& t = tpl("S21vsflux_scan");
  EXPECT_EQ(t.var("qubits"), base::list({"Q0", "Q1"}));
  // One scan list fills both qubits and qubits_scan, and with no read list given, qubits_read
  // takes the same list.
  EXPECT_EQ(t.var("qubits_scan"), base::list({"Q0", "Q1"}));
  EXPECT_EQ(t.var("qubits_read"), base::list({"Q0", "Q1"}));
  EXPECT_EQ(t.var("freq"), Value());
  EXPECT_EQ(t.var("read_bias"), Value());
  EXPECT_EQ(t.var("plot"), Value(true));

  // The second list becomes qubits_read in place of the fallback, and false is written to plot as
  // passed.
  const Value rid = rt::s21vsflux(base::list({"Q0"}), base::list({"Q1"}), base::list({-1e6, 1e6}),
                                  base::list({0.0, 0.1}), false);
  EXPECT_TRUE(rid.is_int());
  EXPECT_EQ(t.var("qubits"), base::list({"Q0"}));
  EXPECT_EQ(t.var("qubits_read"), base::list({"Q1"}));
  EXPECT_EQ(t.var("plot"), Value(false));
}

TEST_F(EntryPoints, S21HandsItsQubitsAsQubitsUse) {
  const Value rid = rt::s21(base::list({"Q3"}), -4e7, 4e7, 11);
  EXPECT_TRUE(rid.is_int());
  auto& t = tpl("S21_template");
  EXPECT_EQ(t.var("qubits_use"), base::list({"Q3"}));
  // The qubits go in under qubits_use only; no qubits variable is created.
  EXPECT_FALSE(t.has_var("qubits"));
  EXPECT_EQ(t.var("sample_num"), Value(11));
}

TEST_F(EntryPoints, RabiDropsPlotAndReturnsTheRecordIdOfItsTemplate) {
  // The returned id is the one stored in the template's record, and the plot argument leaves no
  // variable behind.
  const Value rid = rt::rabi(base::list({"Q0"}), base::list({0.1, 0.2}), 3e-08, false);
  const Value record = server().call("get_data_by_rid", {rid});
  EXPECT_EQ(record["title"], Value("Rabi"));
  EXPECT_EQ(record["rid"], rid);
  EXPECT_FALSE(tpl("rabi_in_group").has_var("plot"));
}

TEST_F(EntryPoints, SpectrumAndRamseyHandTheirOwnDefaults) {
  rt::spectrum(base::list({"Q0"}), base::list({4.52e9, 4.53e9}));  // absolute tones, within the drive's band
  auto& s = tpl("spectrum");
  // Arguments that are not passed take the entry point's own defaults, checked here as written
  // into the template.
  EXPECT_EQ(s.var("drive_amp"), Value(0.5));
  EXPECT_EQ(s.var("duration"), Value(1e-07));
  EXPECT_EQ(s.var("from_idle"), Value(true));
  EXPECT_EQ(s.var("absolute"), Value(true));
  EXPECT_EQ(s.var("signal"), Value("population"));
  EXPECT_EQ(s.var("build_dependencies"), Value(false));

  rt::ramsey(base::list({"Q0"}), 2e7, 1e-07);
  auto& r = tpl("ramsey_template");
  EXPECT_EQ(r.var("stage"), Value(1));
  EXPECT_EQ(r.var("scale"), Value(10));
}

TEST_F(EntryPoints, EveryTemplateIsLoadedByTheFirstEntryPoint) {
  // Loading the package once must leave every module listed by module_names loaded.
  rt::load_package();
  for (const auto& m : korvendal::razud_templates::module_names())
    EXPECT_TRUE(korvendal::razud_templates::is_loaded(m)) << m;
}

}  // namespace
