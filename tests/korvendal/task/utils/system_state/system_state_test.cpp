/*
 * Tests for init_hardware_state, which reads the registry's export on each call and lists waveform
 * addresses paired with "zero()". The fixture resets the registry module around each test. serve()
 * then installs a storage whose export is the fixture's exported_ member, so a test can change it
 * between calls. Without serve, the tests read the file store in the sandbox's working directory:
 * an empty one, or a pickle that Python writes there. Malformed exports must throw base::TypeError
 * with exact messages.
 */
#include "korvendal/task/utils/system_state/system_state.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/errors.hpp"
#include "korvendal/task/razud/lib/registry.hpp"
#include "support/python_run.hpp"
#include "support/sandbox.hpp"

namespace {

namespace reg = korvendal::registry;
using base::Value;
using korvendal::system_state::init_hardware_state;
using korvendal::system_state::RestoreList;

class RestoreListTest : public ::testing::Test {
 protected:
  // Resetting in the destructor as well keeps a storage installed by serve() from reaching the
  // next test, which may expect the plain file store.
  RestoreListTest() { reg::testing::reset_module(); }
  ~RestoreListTest() override { reg::testing::reset_module(); }

  // Storage whose export is `content`.
  void serve(Value content) {
    exported_ = std::move(content);
    auto nothing = [](const Value&) { return Value(); };
    // The export callable reads exported_ through `this` on every call, so assigning exported_
    // later changes what the next call sees.
    reg::set_config_api(nothing, nothing, nothing, [this] { return exported_; });
  }

  kvtest::Sandbox box;
  Value exported_;
};

// The values are never copied into the result: every restore pair carries "zero()", whatever the
// setting text.
Value waves(std::initializer_list<const char*> names) {
  base::Dict d;
  for (const char* n : names) d.set(n, "setting of " + std::string(n));
  return Value(d);
}

TEST_F(RestoreListTest, PairsInTheExportsOrder) {
  serve(base::dict({
      {"measure", base::dict({{"waveform", waves({"Z"})}})},
      {"Q0", base::dict({{"waveform", waves({"RF", "Z", "DDS"})}, {"f", 1}})},
      {"M0", base::dict({{"waveform", waves({"RF", "TRIG"})}})},
      {"gate", 5},
      {"C3", base::dict({{"waveform", waves({"DDS", "dds", "Z ", "z", "ZZ", "Z"})}})},
      {"Q1", base::dict({{"channel", 1}})},
      {"q2", base::dict({{"waveform", waves({"Z"})}})},
      {"M1", base::dict({{"waveform", waves({"Z", "DDS"})}})},
  }));
  // Only exact "Z" and "DDS" keys under Q0, C3 and M1 count, in each entry's own order (C3 gives
  // DDS before Z). "measure", "q2" and M0 give nothing, and "dds", "Z ", "z" and "ZZ" are skipped.
  const RestoreList want = {{"Q0.waveform.Z", "zero()"},
                            {"Q0.waveform.DDS", "zero()"},
                            {"C3.waveform.DDS", "zero()"},
                            {"C3.waveform.Z", "zero()"},
                            {"M1.waveform.Z", "zero()"},
                            {"M1.waveform.DDS", "zero()"}};
  // The argument does not change the result: none, 1 and -5 give the same list.
  EXPECT_EQ(init_hardware_state(), want);
  EXPECT_EQ(init_hardware_state(1), want);
  EXPECT_EQ(init_hardware_state(-5), want);
}

TEST_F(RestoreListTest, EmptyWithoutParameters) {
  // The file store with no parameter file in the working directory.
  EXPECT_TRUE(init_hardware_state().empty());
  serve(base::dict({}));
  EXPECT_TRUE(init_hardware_state().empty());
}

TEST_F(RestoreListTest, EachCallReadsTheStorageAgain) {
  serve(base::dict({{"Q0", base::dict({{"waveform", waves({"Z"})}})}}));
  RestoreList first = init_hardware_state();
  // Changed after the first call: the earlier result keeps its one pair, and the next call sees
  // the empty export.
  exported_ = base::dict({});
  EXPECT_EQ(first.size(), 1u);
  EXPECT_TRUE(init_hardware_state().empty());
}

TEST_F(RestoreListTest, EntriesThatAreNotMappings) {
  const std::pair<Value, std::string> cases[] = {
      {base::dict({{"Q0", base::dict({{"waveform", waves({"Z"})}})}, {"Q1", 3}}),
       "cannot build the restore list: registry entry 'Q1' holds an integer, not a mapping of "
       "element settings"},
      {base::dict({{"C0", base::dict({{"waveform", "zero()"}})}}),
       "cannot build the restore list: member 'waveform' of registry entry 'C0' holds a text, "
       "not a mapping of waveform settings"},
      {base::list({}), "cannot build the restore list: the registry export is a list, not a mapping"},
  };
  // Unlike "gate": 5 in the first test, the integer under "Q1" is rejected.
  for (const auto& [content, message] : cases) {
    serve(content);
    try {
      init_hardware_state();
      ADD_FAILURE() << "built";
    } catch (const base::TypeError& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

// The parameter file keeps dotted keys whole: a waveform address stored by
// Registry.set is a top-level entry that is no mapping.
TEST_F(RestoreListTest, DottedKeyInTheParameterFile) {
  // Registry.set stores the dotted key as one top-level entry, so the restore list meets a text
  // where it expects a mapping.
  reg::Registry r;
  r.set("M0", base::dict({{"waveform", waves({"Z"})}}));
  r.set("Q0.waveform.Z", "zero()");
  try {
    init_hardware_state();
    ADD_FAILURE() << "built";
  } catch (const base::TypeError& e) {
    EXPECT_EQ(e.message(),
              "cannot build the restore list: registry entry 'Q0.waveform.Z' holds a text, not "
              "a mapping of element settings (the parameter file keeps a dotted key such as "
              "'Q0.waveform.Z' whole, as one entry, instead of nesting it under 'Q0')");
  }
}

TEST(RestoreListDoc, DescriptionText) {
  const std::string doc = korvendal::system_state::INIT_HARDWARE_STATE_DOC;
  // rfind with position 0 only matches at the start, so this checks that the text begins with that
  // phrase.
  EXPECT_EQ(doc.rfind("生成实验开始前或结束后需要执行的恢复操作", 0), 0u);
  EXPECT_NE(doc.find("命令列表"), std::string::npos);
}

// A parameter file that Python reads (here with a set in it, which the
// registry does not use) gives the whole list, not an empty one.
TEST_F(RestoreListTest, AParameterFileWithASetGivesTheWholeList) {
  // The sets under "tags" and "tuned" must not stop the pickle from loading; only the waveform
  // members produce pairs.
  kvtest::run_python(R"(
import pickle
d = {'Q0': {'waveform': {'Z': 'zero()', 'DDS': 'zero()'}}, 'tags': {'a', 'b'},
     'C1': {'waveform': {'Z': 'zero()'}, 'tuned': frozenset({1})}}
pickle.dump(d, open('parameters.pkl', 'wb'))
)");
  const RestoreList want = {
      {"Q0.waveform.Z", "zero()"}, {"Q0.waveform.DDS", "zero()"}, {"C1.waveform.Z", "zero()"}};
  EXPECT_EQ(init_hardware_state(), want);
}

}  // namespace
