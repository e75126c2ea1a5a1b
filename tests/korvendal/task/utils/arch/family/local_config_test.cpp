// The local adapter: its own copy of the tree, reads, writes and stores.
#include <gtest/gtest.h>

#include <memory>

#include "base/literal.hpp"
#include "base/warnings.hpp"
#include "family_test.hpp"
#include "korvendal/task/utils/arch/s13a/config.hpp"
#include "korvendal/task/utils/arch/veyra/config.hpp"
#include "support/expect.hpp"

namespace vz = platform::vuzave;
using base::Value;
using family_test::Qubits;
using family_test::RecordingStore;
using korvendal::arch::veyra::RazudLocalConfig;
using test_support::expect_error;

namespace {

base::Dict tree() {
  return base::literal_eval("{'Q0': {'probe': 'M0', 'setting': {'LO': 4.35e9}, 'none': None}, 'M0': {'adcsr': 1e9}}")
      .as_dict();
}

}  // namespace

// The adapter copies the tree it is given: the caller's later change to Q0.probe does not reach
// it, and its own write of M5 does not show up anywhere in the repr of the caller's dict.
TEST(LocalConfig, ConstructionAndExportAreIsolatedBothWays) {
  base::Dict data = tree();
  RazudLocalConfig cfg(data);
  data.at(Value("Q0")).as_dict().set(Value("probe"), Value("M9"));
  EXPECT_EQ(cfg.query("Q0.probe"), Value("M0")) << "the caller's later change does not reach the adapter";
  cfg.update("Q0.probe", Value("M5"));
  EXPECT_EQ(Value(data).repr().find("'M5'"), std::string::npos) << "the adapter's write does not reach the caller";

  // The exported value is a copy too, so the change to Q0.probe below leaves the adapter at M5,
  // and two exports compare equal.
  Value exported = cfg.export_();
  exported.as_dict().at(Value("Q0")).as_dict().set(Value("probe"), Value("changed"));
  EXPECT_EQ(cfg.query("Q0.probe"), Value("M5"));
  EXPECT_EQ(cfg.export_(), cfg.export_());
  // Floats print in full decimal form, so 4.35e9 appears as 4350000000.0 and 1e9 as 1000000000.0.
  EXPECT_EQ(cfg.export_().repr(),
            "{'Q0': {'probe': 'M5', 'setting': {'LO': 4350000000.0}, 'none': None}, 'M0': {'adcsr': 1000000000.0}}");
}

// query and getQubit return none for a missing key, while get raises KeyError naming the whole
// dotted key unless it is given a default.
TEST(LocalConfig, MissingKeysAndDefaults) {
  RazudLocalConfig cfg(tree());
  EXPECT_EQ(cfg.query("Q9"), Value());
  EXPECT_EQ(cfg.getQubit("Q9"), Value());
  expect_error<base::KeyError>([&] { cfg.get("Q9.x"); }, "'Q9.x'");
  EXPECT_EQ(cfg.get("Q9.x", Value()), Value());
  EXPECT_EQ(cfg.get("Q9.x", Value(0)), Value(0));
  EXPECT_EQ(cfg.get("Q0.none"), Value());
  // A key stored with the value none is present, so get returns that none rather than the default
  // 0.
  EXPECT_EQ(cfg.get("Q0.none", Value(0)), Value()) << "a stored none is no missing key";
  EXPECT_EQ(cfg.get("Q0.setting.LO"), Value(4.35e9));
}

// keys() lists the top level in insertion order and "Q0.*" lists the children of Q0; the qubit
// labels leave out M0.
TEST(LocalConfig, ElementLookupsAndListings) {
  RazudLocalConfig cfg(tree());
  EXPECT_EQ(cfg.getQubit("Q0"), cfg.query("Q0"));
  EXPECT_EQ(cfg.getReadout("M0").repr(), "{'adcsr': 1000000000.0}");
  base::CatchWarnings warnings;
  EXPECT_EQ(cfg.getReadoutLine("M0"), cfg.getReadout("M0"));
  // The local getReadoutLine gives the same result as getReadout and records no warning; the
  // server adapter warns on the same call.
  EXPECT_TRUE(warnings.records().empty()) << "the local getReadoutLine does not warn";
  EXPECT_EQ(cfg.keys().repr(), "['Q0', 'M0']");
  EXPECT_EQ(cfg.keys("Q0.*").repr(), "['probe', 'setting', 'none']");
  EXPECT_EQ(cfg._getAllQubitLabels(), (std::vector<std::string>{"Q0"}));
}

// The local adapter writes even when cache is true, and update creates any missing mappings on the
// path, here Q1 and Q1.new.
TEST(LocalConfig, UpdateWritesWhateverTheCacheFlag) {
  RazudLocalConfig cfg(tree());
  cfg.update("Q0.setting.LO", Value(5e9), true);
  cfg.update("Q1.new.key", Value(1));
  EXPECT_EQ(cfg.query("Q0.setting.LO"), Value(5e9));
  EXPECT_EQ(cfg.query("Q1"), base::literal_eval("{'new': {'key': 1}}"));
  // Writing below a scalar raises TypeError, and the message names the prefix 'M0.adcsr' that
  // holds the number.
  expect_error<base::TypeError>([&] { cfg.update("M0.adcsr.x", Value(1)); },
                                "cannot write 'M0.adcsr.x': 'M0.adcsr' holds a real number, not a mapping");
}

// reset shares the given store instead of copying it, so writes made on either side are seen by
// both, and the earlier tree, with Q0, is gone.
TEST(LocalConfig, ResetSharesTheStoreGiven) {
  RazudLocalConfig cfg(tree());
  auto driver = std::make_shared<vz::DictDriver>(base::literal_eval("{'Q3': {'probe': 'M1'}}").as_dict());
  cfg.reset(driver);
  cfg.update("Q3.probe", Value("M2"));
  EXPECT_EQ(driver->query("Q3.probe"), Value("M2")) << "the adapter writes into the caller's store";
  driver->update("Q3.extra", Value(7));
  EXPECT_EQ(cfg.query("Q3.extra"), Value(7)) << "and sees the caller's writes";
  EXPECT_EQ(cfg.export_().repr(), "{'Q3': {'probe': 'M2', 'extra': 7}}");
  EXPECT_EQ(cfg.query("Q0"), Value());
}

TEST(LocalConfig, AnotherKindOfStore) {
  RazudLocalConfig cfg(tree());
  auto store = std::make_shared<RecordingStore>(base::literal_eval("{'Q0': {'probe': 'M0'}}").as_dict());
  cfg.reset(store);
  cfg.update("Q0.probe", Value("M1"));
  // A single update reaches the store through its update method, which records the key Q0.probe.
  EXPECT_EQ(store->updated, (std::vector<std::string>{"Q0.probe"})) << "update, not update_many";
  EXPECT_EQ(cfg.query("Q0.probe"), Value("M1"));
  EXPECT_EQ(cfg.keys("Q*").repr(), "['Q0']");
  // export_ reads an attribute 'dct' that this kind of store does not have, so it raises
  // AttributeError.
  expect_error<base::AttributeError>([&] { cfg.export_(); }, "'RecordingStore' object has no attribute 'dct'");

  // A store that fails reads as none through query; get passes other errors on.
  struct Broken : vz::Store {
    std::string type_name() const override { return "Broken"; }
    Value query(std::string_view) const override { throw base::RuntimeError("disk gone"); }
  };
  // Broken overrides only type_name and query, and its query throws; the adapter's query turns
  // that error into none.
  cfg.reset(std::make_shared<Broken>());
  EXPECT_EQ(cfg.query("Q0"), Value());
  // get falls back to its default only for a missing key, so the store's RuntimeError propagates.
  expect_error<base::RuntimeError>([&] { cfg.get("Q0", Value(0)); }, "disk gone");
  expect_error<base::AttributeError>([&] { cfg.keys(); }, "'Broken' object has no attribute 'keys'");
}

TEST(LocalConfig, ArchitecturesHaveClassesOfTheirOwn) {
  // Checked at compile time: each architecture has a distinct adapter type, and at run time each
  // reports its own module name and serial.
  static_assert(!std::is_same_v<korvendal::arch::veyra::RazudLocalConfig, korvendal::arch::s13a::RazudLocalConfig>);
  RazudLocalConfig a(tree());
  korvendal::arch::s13a::RazudLocalConfig b(tree());
  EXPECT_EQ(a.module().name, "veyra");
  EXPECT_EQ(b.module().name, "s13a");
  EXPECT_NE(a.serial(), b.serial());
}
