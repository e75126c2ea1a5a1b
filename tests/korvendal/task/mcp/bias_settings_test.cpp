// The flux biases of the chip's elements that every experiment's set-up
// plays are numbers: one that is there but no number (which played as 0.0,
// True as 1.0) is refused before any task by the experiment tools, naming
// it, on each demo chip; a lab script meets the builders' refusal of the
// same; a bias the tree does not hold plays as 0.
#include "korvendal/task/mcp/bias_settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "korvendal/task/razud/tools/tools.hpp"
#include "support/chips.hpp"
#include "support/expect.hpp"
#include "support/tool_test.hpp"

namespace {

using base::Value;
using ojson = nlohmann::ordered_json;

class BiasSettings : public test_support::ToolTest {};

struct Key {
  const char* element;
  const char* bias;     // "idle_bias", "iso_bias"
  const char* meaning;  // after "the flux bias that <element> "
};

const Key kKeys[] = {
    {"Q0", "idle_bias", "holds through an experiment"}, {"Q0", "iso_bias", "holds while an experiment leaves it out"},
    {"Q1", "idle_bias", "holds through an experiment"}, {"Q1", "iso_bias", "holds while an experiment leaves it out"},
    {"C0", "idle_bias", "holds through an experiment"}, {"C0", "iso_bias", "holds while an experiment leaves it out"},
};

}  // namespace

TEST_F(BiasSettings, EveryExperimentRefusesABiasThatIsThereButNoNumberOnEachChip) {
  const ojson q0 = {"Q0"};
  const std::vector<std::pair<const char*, ojson>> calls = {
      {"t1", {{"qubits", q0}, {"delay", {0.0}}}},
      {"spectrum", {{"qubits", q0}, {"freq", {0.0}}, {"absolute", false}, {"signal", "population"}}},
  };
  for (const char* file : {"data/demo-chip.json", "data/demo-chip-s18.json", "data/demo-chip-veyra2.json"}) {
    server().set_chip(test_support::chip_file(file).as_dict());
    const int tasks = task_begins();
    for (const Key& k : kKeys) {
      const std::string key = std::string(k.element) + ".biaslst." + k.bias;
      const Value before = tree(key);
      for (const Value& v : {Value("0.1"), Value(), base::list({}), Value(true)}) {
        set(key, v);
        for (const auto& [tool, arguments] : calls) {
          SCOPED_TRACE(std::string(file) + " " + tool + " " + key + " " + v.repr());
          const auto [text, failed] = call(tool, arguments);
          EXPECT_TRUE(failed);
          EXPECT_EQ(text, std::string(tool) + ": " + key + " must be a finite number (the flux bias that " +
                              k.element + " " + k.meaning + "), got " + v.repr());
        }
      }
      set(key, before);
    }
    EXPECT_EQ(task_begins(), tasks);
  }
}

// Without the tools' checks the builders refuse the same where they read
// it, naming it; where the tree holds no bias, the element plays 0.
TEST_F(BiasSettings, ALabScriptMeetsTheBuildersRefusalAndAMissingBiasPlaysAsZero) {
  namespace tools = korvendal::razud_tools;
  const auto t1 = [] { return tools::t1(base::list({"Q0"}), base::list({0.0}), Value(false)); };
  const auto spectrum = [] { return tools::spectrum(base::list({"Q0"}), base::list({0.0}), 0.5, 1e-07, true, false); };
  set("Q0.biaslst.idle_bias", Value("0.1"));
  for (const auto& run : {std::function<Value()>(t1), std::function<Value()>(spectrum)}) {
    test_support::expect_error_containing<base::TypeError>(
        run, "query_idle_bias: Q0.biaslst.idle_bias must be a finite number (the flux bias that Q0 holds through an "
             "experiment), got '0.1'");
  }
  set("C0.biaslst.iso_bias", Value(true));
  set("Q0.biaslst.idle_bias", Value(0.0));
  test_support::expect_error_containing<base::TypeError>(
      t1, "query_iso_bias: C0.biaslst.iso_bias must be a finite number (the flux bias that C0 holds while an "
          "experiment leaves it out), got True");
  set("C0.biaslst.iso_bias", Value(0.0));
  set("Q0.biaslst", base::Dict{});
  EXPECT_NO_THROW(t1());
  const auto [rid, failed] = call("spectrum", {{"qubits", {"Q0"}}, {"freq", {0.0}}, {"absolute", false},
                                               {"signal", "population"}});
  EXPECT_FALSE(failed) << rid;
}

// A call to a server that still holds the tree the last task started with
// takes the biases from that tree (it asks for the tree's id, and reads no
// bias); a bias that another client makes bad after that task is refused
// all the same, also by a server that cannot tell its tree's id.
TEST_F(BiasSettings, ABiasMadeBadAfterATaskIsRefusedWhetherTheServerTellsItsTreesIdOrNot) {
  const ojson t1 = {{"qubits", {"Q0"}}, {"delay", {0.0}}};
  const auto asked = [&](const std::string& method, const std::string& key_end = "") {
    int n = 0;
    for (const auto& c : server().calls()) {
      if (c.items()[0] != Value(method)) continue;
      const auto& args = c.items()[1].items();
      n += key_end.empty() || (!args.empty() && args[0].is_text() && args[0].as_text().ends_with(key_end));
    }
    return n;
  };
  const std::string key = "Q1.biaslst.idle_bias";
  const Value before = tree(key);
  ASSERT_FALSE(call("t1", t1).second);
  server().reset_test();
  ASSERT_FALSE(call("t1", t1).second);
  EXPECT_EQ(asked("tree_id"), 1);
  EXPECT_EQ(asked("query", ".biaslst"), 0);
  EXPECT_EQ(task_begins(), 1);
  for (const bool tells : {true, false}) {
    SCOPED_TRACE(tells ? "a server that tells its tree's id" : "a server without tree_id");
    ASSERT_FALSE(call("t1", t1).second);
    server().reset_test();
    if (!tells) server().fail_at("tree_id", 1, "AttributeError", "the server has no method 'tree_id'");
    set(key, Value("0.1"));
    const auto [text, failed] = call("t1", t1);
    EXPECT_TRUE(failed);
    EXPECT_EQ(text, "t1: " + key + " must be a finite number (the flux bias that Q1 holds through an experiment), "
                    "got '0.1'");
    EXPECT_EQ(task_begins(), 0);
    set(key, before);
  }
}
