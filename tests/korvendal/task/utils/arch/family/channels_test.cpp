// Waveform channels and readout hardware, on the local adapter.
#include <gtest/gtest.h>

#include "base/literal.hpp"
#include "family_test.hpp"
#include "korvendal/task/utils/arch/family/mixin.hpp"
#include "korvendal/task/utils/arch/s13a/config.hpp"
#include "korvendal/task/utils/arch/veyra/config.hpp"
#include "support/expect.hpp"

namespace family = korvendal::arch::family;
namespace vz = platform::vuzave;
using base::Value;
using family_test::Qubits;
using test_support::expect_error;

namespace {

// Parses a literal written in the same notation as the expected reprs and keeps it as a mapping;
// each test tree below is built this way.
base::Dict tree(std::string_view literal) { return base::literal_eval(literal).as_dict(); }

}  // namespace

// The worked example: six questions on one new adapter, in this order, and
// the fold memo they leave.
TEST(WorkedExample, SixRecordsAndTheFoldMemo) {
  korvendal::arch::veyra::RazudLocalConfig cfg(family_test::fixture("worked_example.json"));
  EXPECT_EQ(cfg.dev_channels(), nullptr) << "no memo before the first fold";
  const std::pair<const char*, Qubits> questions[] = {
      {"Z", {"Q1"}},        {"RF", {"Q1"}}, {"RF", {"Q2"}}, {"coupler.Z", {"Q1", "Q2"}}, {"readoutLine.RF", {"Q2"}},
      {"readoutLine.AD.trigger", {"Q1"}},
  };
  const char* expected[] = {
      "AWGChannel('Q1.waveform.Z', -1)",
      "MultAWGChannel(lo_freq=4350000000.0, I=AWGChannel('Q1.waveform.RF.I', -1), Q=AWGChannel('Q1.waveform.RF.Q', -1))",
      "MultAWGChannel(lo_freq=4500000000.0, I=AWGChannel('Q1.waveform.RF.I', -1), Q=AWGChannel('Q2.waveform.RF.Q', -1))",
      "AWGChannel('C2.waveform.Z', -1)",
      "MultAWGChannel(lo_freq=6800000000.0, I=AWGChannel('M1.waveform.RF.I', -1), "
      "Q=AWGChannel('M1.waveform.RF.Q', -1))",
      "AWGChannel('M1.waveform.TRIG', -1)",
  };
  for (std::size_t i = 0; i < std::size(questions); ++i) {
    EXPECT_EQ(vz::repr(*cfg._getAWGChannel(questions[i].first, questions[i].second)), expected[i]) << i;
  }
  // After the six questions the memo maps each device channel address to the waveform address that
  // claimed it first, in the order the questions were asked.
  ASSERT_NE(cfg.dev_channels(), nullptr);
  EXPECT_EQ(Value(*cfg.dev_channels()).repr(),
            "{'AWG68.CH1': 'Q1.waveform.Z', 'AWG23.CH1': 'Q1.waveform.RF.I', 'AWG68.CH2': 'C2.waveform.Z', "
            "'AWG142.CH3': 'M1.waveform.RF.I', 'AWG142.CH4': 'M1.waveform.RF.Q', "
            "'AWG142.CH3.Marker1': 'M1.waveform.TRIG'}");
}

TEST(AWGChannel, AddressFormsByChannelName) {
  const base::Dict t = tree(
      "{'Q0': {'probe': 'M0', 'couplers': ['C3', 'C0', 'C7'], 'setting': {'LO': 5e9},"
      "        'channel': {'I': 'A.1', 'Q': 'A.2', 'DDS': '', 'Z': 'Z.1', 'TRIG': 'T.1'}},"
      " 'Q1': {'probe': 'M0', 'couplers': ['C7', 'C3'], 'channel': {'DDS': None, 'Q': 'B.2'}},"
      " 'Q2': {'probe': 'M0', 'channel': {}},"
      " 'C3': {'channel': {'Z': 'Z.3'}}, 'C7': {'channel': {'Z': 'Z.7'}}, 'C0': {'channel': {'Z': 'Z.0'}},"
      " 'M0': {'channel': {'I': 'R.1', 'Q': 'R.2'}, 'setting': {'LO': 6e9}}}");
  // Each question is paired by index with the string at the same place in the expected list, and
  // the note beside it names the rule it checks.
  const std::pair<const char*, Qubits> questions[] = {
      {"RF", {"Q0"}},                  // "DDS" set (an empty text counts) wins over I and Q
      {"RF", {"Q1"}},                  // Q only (both given); no setting: lo_freq the integer 0
      {"RF", {"Q2"}},                  // neither I nor Q (both given, for the instruments to refuse)
      {"AD.trigger", {"Q0"}},          // the qubit's own trigger
      {"RF.I", {"Q0"}},                // any other name unchanged, dots included
      {"rf", {"Q0"}},                  // names compare with case
      {"coupler.Z", {"Q0"}},           // one qubit: the smallest of its couplers
      {"coupler.Z", {"Q0", "Q1"}},     // shared: C3 and C7, the smallest
      {"coupler.coupler.Z", {"Q0", "Q1"}},  // the prefix goes once
      {"readoutLine.coupler.Z", {"Q0"}},
      {"readoutLine.RF", {"Q1", "Q0"}},  // the first qubit's readout line
  };
  // Worked example: Q0 lists C3, C0 and C7, and 'C0' is the smallest text, so the one-qubit
  // coupler question gives C0. Q0 and Q1 share C3 and C7, so the two-qubit question gives C3.
  // 'readoutLine.coupler.Z' on Q0 swaps the prefix for Q0's probe M0 and keeps 'coupler.Z' as it
  // stands.
  const char* expected[] = {
      "AWGChannel('Q0.waveform.DDS', -1)",
      "MultAWGChannel(lo_freq=0, I=AWGChannel('Q1.waveform.RF.I', -1), Q=AWGChannel('Q1.waveform.RF.Q', -1))",
      "MultAWGChannel(lo_freq=0, I=AWGChannel('Q2.waveform.RF.I', -1), Q=AWGChannel('Q2.waveform.RF.Q', -1))",
      "AWGChannel('Q0.waveform.TRIG', -1)",
      "AWGChannel('Q0.waveform.RF.I', -1)",
      "AWGChannel('Q0.waveform.rf', -1)",
      "AWGChannel('C0.waveform.Z', -1)",
      "AWGChannel('C3.waveform.Z', -1)",
      "AWGChannel('C3.waveform.coupler.Z', -1)",
      "AWGChannel('M0.waveform.coupler.Z', -1)",
      "MultAWGChannel(lo_freq=6000000000.0, I=AWGChannel('M0.waveform.RF.I', -1), "
      "Q=AWGChannel('M0.waveform.RF.Q', -1))",
  };
  for (std::size_t i = 0; i < std::size(questions); ++i) {
    korvendal::arch::veyra::RazudLocalConfig cfg(t);  // a fresh memo per question
    EXPECT_EQ(vz::repr(*cfg._getAWGChannel(questions[i].first, questions[i].second)), expected[i]) << i;
  }
}

TEST(AWGChannel, FoldingKeepsTheFirstAddressOfADeviceChannelNoneIncluded) {
  // Q0 and Q1 name one device channel. Q2 has no Z, and Q3's Z is none, so these two also fold
  // onto one key.
  const base::Dict t = tree(
      "{'Q0': {'channel': {'Z': 'AWG7.CH1'}}, 'Q1': {'channel': {'Z': 'AWG7.CH1'}},"
      " 'Q2': {'channel': {}}, 'Q3': {'channel': {'Z': None}}}");
  korvendal::arch::veyra::RazudLocalConfig a(t);
  // Q1 is asked first, so it claims AWG7.CH1, and Q0's answer on the next line comes back as Q1's
  // address.
  EXPECT_EQ(vz::repr(*a._getAWGChannel("Z", Qubits{"Q1"})), "AWGChannel('Q1.waveform.Z', -1)");
  EXPECT_EQ(vz::repr(*a._getAWGChannel("Z", Qubits{"Q0"})), "AWGChannel('Q1.waveform.Z', -1)");
  // Q2 claims the none key first, so Q3, whose Z is none, is answered with Q2's address.
  EXPECT_EQ(vz::repr(*a._getAWGChannel("Z", Qubits{"Q2"})), "AWGChannel('Q2.waveform.Z', -1)");
  EXPECT_EQ(vz::repr(*a._getAWGChannel("Z", Qubits{"Q3"})), "AWGChannel('Q2.waveform.Z', -1)")
      << "an absent and a none device channel both read none";
  EXPECT_EQ(Value(*a.dev_channels()).repr(), "{'AWG7.CH1': 'Q1.waveform.Z', None: 'Q2.waveform.Z'}");
  // _map_repetitive_channel turns a waveform address into the address the memo holds for its
  // device channel.
  EXPECT_EQ(a._map_repetitive_channel("Q0.waveform.Z"), "Q1.waveform.Z");
  // The device channel is read from the element before the first dot and the kind after the last
  // dot, so 'anything' in the middle is ignored and the key read is 'Q0.channel.Z'.
  EXPECT_EQ(a._get_raw_AWG_channel("Q0.anything.Z"), Value("AWG7.CH1"));

  // Asked first on b, Q0 claims the device channel there and gets its own address.
  korvendal::arch::veyra::RazudLocalConfig b(t);  // another object: a memo of its own
  EXPECT_EQ(vz::repr(*b._getAWGChannel("Z", Qubits{"Q0"})), "AWGChannel('Q0.waveform.Z', -1)");
}

TEST(AWGChannel, ModuleFunctions) {
  const Value entry = base::literal_eval(
      "{'channel': {'I': 'A', 'Q': None}, 'setting': {'LO': 4.5e9}, 'couplers': ['C1', 'C2']}");
  const auto info = family::_makeAWGChannelInfo("Q5", entry, "RF");
  ASSERT_TRUE(std::holds_alternative<base::Dict>(info));
  EXPECT_EQ(Value(std::get<base::Dict>(info)).repr(), "{'I': 'Q5.waveform.RF.I', 'Q': 'Q5.waveform.RF.Q', 'lofreq': 4500000000.0}");
  // The 'AD.trigger' name maps to the element's TRIG waveform, given as a single address rather
  // than a mapping.
  EXPECT_EQ(std::get<std::string>(family::_makeAWGChannelInfo("Q5", entry, "AD.trigger")), "Q5.waveform.TRIG");

  // No entries, or an entry without 'couplers', share nothing and give an empty set rather than an
  // error.
  EXPECT_TRUE(family::_getSharedCoupler({}).empty());
  EXPECT_TRUE(family::_getSharedCoupler({base::literal_eval("{}")}).empty());
  // {C1, C2} and {C2, C9} meet only in C2.
  EXPECT_EQ(family::_getSharedCoupler({entry, base::literal_eval("{'couplers': ['C2', 'C9']}")}),
            (std::set<std::string>{"C2"}));
  // A 'couplers' that is present but not a list is a TypeError; only an absent one counts as
  // empty.
  expect_error<base::TypeError>([] { family::_getSharedCoupler({base::literal_eval("{'couplers': None}")}); },
                                "_getSharedCoupler: 'couplers' must be a list of coupler names, not NoneType None");
}

// A coupler channel is that of the smallest coupler (by its text) that every
// qubit lists, whatever the order of the lists and of the qubits, as the
// first of _getSharedCoupler.
TEST(AWGChannel, TheSmallestSharedCouplerWhateverTheOrder) {
  const base::Dict t = tree(
      "{'Q0': {'couplers': ['C9', 'C2', 'C10']}, 'Q1': {'couplers': ['C10', 'C2', 'C9']},"
      " 'Q2': {'couplers': ['C9', 'C2']}, 'Q3': {'couplers': ['C9', 'C9']}, 'Q4': {},"
      " 'C2': {'channel': {'Z': 'Z.2'}}, 'C9': {'channel': {'Z': 'Z.9'}}, 'C10': {'channel': {'Z': 'Z.10'}}}");
  // Texts compare byte by byte, so 'C10' < 'C2' < 'C9'. That is why Q0 with Q1, which share all
  // three, give C10, and why Q0 alone gives C10.
  const struct {
    Qubits qubits;
    const char* coupler;  // nullptr: none shared
  } cases[] = {
      {{"Q0", "Q1"}, "C10"}, {{"Q1", "Q0"}, "C10"}, {{"Q0", "Q1", "Q2"}, "C2"}, {{"Q2", "Q1", "Q0"}, "C2"},
      {{"Q0", "Q3"}, "C9"},  {{"Q3", "Q0"}, "C9"},  {{"Q0"}, "C10"},           {{"Q0", "Q4"}, nullptr},
      {{"Q4", "Q0"}, nullptr},
  };
  for (const auto& c : cases) {
    korvendal::arch::veyra::RazudLocalConfig cfg(t);
    base::List entries;
    // The entries are read straight from the tree, in the qubits' order, so the module function is
    // checked against the adapter on the same input.
    for (const auto& q : c.qubits) entries.push_back(Value(t).as_dict().at(Value(q)));
    const std::set<std::string> shared = family::_getSharedCoupler(entries);
    if (!c.coupler) {
      EXPECT_TRUE(shared.empty());
      // The error shows the qubits as a tuple, in the order they were asked.
      expect_error<base::KeyError>([&] { cfg._getAWGChannel("coupler.Z", c.qubits); },
                                   "_getAWGChannel: the qubits " + Value(base::Tuple(c.qubits.begin(),
                                                                                              c.qubits.end())).repr() +
                                       " share no coupler for 'coupler.Z'");
      continue;
    }
    ASSERT_FALSE(shared.empty());
    // The result is a std::set, so its first element is the smallest shared coupler by text.
    EXPECT_EQ(*shared.begin(), c.coupler);
    EXPECT_EQ(vz::repr(*cfg._getAWGChannel("coupler.Z", c.qubits)),
              "AWGChannel('" + std::string(c.coupler) + ".waveform.Z', -1)");
  }
}

TEST(AWGChannel, ErrorsNameWhatIsWrong) {
  const base::Dict t = tree(
      "{'Q0': {'couplers': ['C0'], 'channel': {'Z': ['AWG1', 'CH1']}}, 'Q3': {'couplers': ['C3']},"
      " 'Q4': {'channel': None}}");
  korvendal::arch::veyra::RazudLocalConfig cfg(t);
  // Neither a plain channel name nor a readout-line name can be answered without a qubit. Both
  // raise IndexError, naming the channel asked.
  expect_error<base::IndexError>([&] { cfg._getAWGChannel("RF", Qubits{}); },
                                 "_getAWGChannel: no qubit given for the channel 'RF'");
  expect_error<base::IndexError>([&] { cfg._getAWGChannel("readoutLine.RF", Qubits{}); },
                                 "_getAWGChannel: no qubit given for the channel 'readoutLine.RF'");
  // Q0 lists only C0 and Q3 only C3, so no coupler is shared.
  expect_error<base::KeyError>([&] { cfg._getAWGChannel("coupler.Z", Qubits{"Q0", "Q3"}); },
                               "_getAWGChannel: the qubits ('Q0', 'Q3') share no coupler for 'coupler.Z'");
  expect_error<base::KeyError>([&] { cfg._getAWGChannel("readoutLine.RF", Qubits{"Q0"}); },
                               "_getAWGChannel: the entry of qubit 'Q0' has no 'probe' (the name of its readout line)");
  // Q9 is not in the tree; its entry reads as none and fails the mapping check.
  expect_error<base::TypeError>([&] { cfg._getAWGChannel("Z", Qubits{"Q9"}); },
                                "_makeAWGChannelInfo: the entry of 'Q9' must be a mapping, not NoneType None");
  expect_error<base::TypeError>([&] { cfg._getAWGChannel("RF", Qubits{"Q4"}); },
                                "_makeAWGChannelInfo: the 'channel' of 'Q4' must be a mapping, not NoneType None");
  expect_error<base::ValueError>([&] { cfg._get_raw_AWG_channel("nodot"); },
                                 "_get_raw_AWG_channel: waveform address 'nodot' must hold at least one '.' "
                                 "(element.....kind)");
  // The device channel must be hashable because it becomes a key of the fold memo. This list fails
  // there, during the fold, and not when the channel info is built.
  expect_error<base::TypeError>([&] { cfg._getAWGChannel("Z", Qubits{"Q0"}); },
                                "_map_repetitive_channel: the device channel of 'Q0.waveform.Z' (key "
                                "'Q0.channel.Z') must be hashable, not list ['AWG1', 'CH1']");
}

TEST(ADChannel, ReadoutHardwareOfAQubit) {
  const base::Dict t = tree(
      "{'Q0': {'probe': 'M0'}, 'Q1': {'probe': 'M1'}, 'Q2': {'probe': 'M2'}, 'Q3': {}, 'Q4': {'probe': 'M9'},"
      " 'M0': {'adcsr': 1e9, 'setting': {'LO': 6.75852e9, 'TRIGD': 5e-7},"
      "        'channel': {'I': 'AWG142.CH3', 'Q': 'AWG142.CH4', 'LO': 'PSG128.CH1', 'TRIG': 'AWG142.CH3.Marker1',"
      "                    'ADC': 'AD3.CH1'}},"
      " 'M1': {}, 'M2': {'setting': {'adcsr': 2e9, 'triggerClockCycle': 4e-9}, 'channel': {'TRIG': '',"
      "        'DATRIGD': 'AD3.CH1', 'DDS': 'X.1'}}}");
  korvendal::arch::s13a::RazudLocalConfig cfg(t);
  EXPECT_EQ(cfg._getADChannel("Q0")->repr(),
            "MultADChannel(IQ=ADChannel('AD3.CH1', 1000000000.0, 'M0.waveform.TRIG', 5e-07, 8e-09, "
            "[('triggerDelayAddress', '')]), LO='PSG128.CH1', DA=MultAWGChannel(lo_freq=6758520000.0, "
            "I=AWGChannel('M0.waveform.RF.I', -1), Q=AWGChannel('M0.waveform.RF.Q', -1)), lo_freq=6758520000.0)");
  // M1 is empty, so every field takes its default: no ADC, a rate of 0, no trigger, LO none and
  // lo_freq 0.
  EXPECT_EQ(cfg._getADChannel("Q1")->repr(),
            "MultADChannel(IQ=ADChannel(None, 0, '', 0, 8e-09, [('triggerDelayAddress', '')]), LO=None, "
            "DA=MultAWGChannel(lo_freq=0, I=AWGChannel('M1.waveform.RF.I', -1), Q=AWGChannel('M1.waveform.RF.Q', -1)), "
            "lo_freq=0)");
  // For M2 the clock cycle of 4e-9 is read from setting. DATRIGD fills triggerDelayAddress, and
  // DDS makes the DA a single AWGChannel.
  EXPECT_EQ(cfg._getADChannel("Q2")->repr(),
            "MultADChannel(IQ=ADChannel(None, 0, '', 0, 4e-09, [('triggerDelayAddress', 'AD3.CH1')]), LO=None, "
            "DA=AWGChannel('M2.waveform.DDS', -1), lo_freq=0)")
      << "an adcsr under 'setting' is not the sample rate; an empty TRIG sets no trigger";
  expect_error<base::KeyError>([&] { cfg._getADChannel("Q3"); },
                               "_getADChannel: the entry of qubit 'Q3' has no 'probe' (the name of its readout line)");
  // The error names both the readout line and the qubit whose probe led there.
  expect_error<base::TypeError>([&] { cfg._getADChannel("Q4"); },
                                "_getADChannel: the entry of readout line 'M9' (the 'probe' of 'Q4') must be a "
                                "mapping, not NoneType None");
  expect_error<base::TypeError>([&] { cfg._getADChannel("Q9"); },
                                "_getADChannel: the entry of qubit 'Q9' must be a mapping, not NoneType None");
}

// The local adapters keep their channel answers while their store's tree
// stays as it is; every write, whoever makes it, is seen by the next
// question.
TEST(KeptAnswers, FollowEveryWriteToTheStore) {
  const base::Dict t = tree(
      "{'Q0': {'probe': 'M0', 'setting': {'LO': 4e9}, 'channel': {'I': 'A.1'}},"
      " 'M0': {'adcsr': 1e9, 'channel': {'I': 'R.1', 'ADC': 'AD.1'}}}");
  korvendal::arch::veyra::RazudLocalConfig cfg(t);
  // Both helpers ask the adapter afresh on each call, so every check goes through the kept
  // answers.
  const auto rf = [&] { return vz::repr(*cfg._getAWGChannel("RF", Qubits{"Q0"})); };
  const auto rate = [&] { return cfg._getADChannel("Q0")->IQ.sampleRate; };
  EXPECT_EQ(rf(), "MultAWGChannel(lo_freq=4000000000.0, I=AWGChannel('Q0.waveform.RF.I', -1), "
            "Q=AWGChannel('Q0.waveform.RF.Q', -1))");
  // Asked a second time with the tree unchanged, the answer is the same.
  EXPECT_EQ(rf(), "MultAWGChannel(lo_freq=4000000000.0, I=AWGChannel('Q0.waveform.RF.I', -1), "
            "Q=AWGChannel('Q0.waveform.RF.Q', -1))");
  EXPECT_EQ(rate(), Value(1e9));

  cfg.update("Q0.setting.LO", Value(4.5e9));
  EXPECT_EQ(rf(), "MultAWGChannel(lo_freq=4500000000.0, I=AWGChannel('Q0.waveform.RF.I', -1), "
            "Q=AWGChannel('Q0.waveform.RF.Q', -1))") << "through the adapter";

  // The adapter's store is a DictDriver that others can hold. A write made straight on it must
  // still be seen by the adapter.
  auto driver = std::dynamic_pointer_cast<vz::DictDriver>(cfg.store());
  ASSERT_NE(driver, nullptr);
  driver->update("Q0.channel.DDS", Value("D.1"));
  EXPECT_EQ(rf(), "AWGChannel('Q0.waveform.DDS', -1)") << "by another holder of the store";
  driver->update_many(base::literal_eval("{'Q0.channel.DDS': None, 'M0.adcsr': 2e9}").as_dict());
  EXPECT_EQ(rf(), "MultAWGChannel(lo_freq=4500000000.0, I=AWGChannel('Q0.waveform.RF.I', -1), "
            "Q=AWGChannel('Q0.waveform.RF.Q', -1))");
  EXPECT_EQ(rate(), Value(2e9));

  auto shared = std::make_shared<vz::DictDriver>(tree("{'Q0': {'channel': {'DDS': 'D.2'}}}"));
  // After a reset the answers come from the new store's tree alone.
  cfg.reset(shared);
  EXPECT_EQ(rf(), "AWGChannel('Q0.waveform.DDS', -1)") << "another store";
  // Clearing DDS on a tree with no setting gives an lo_freq of the integer 0.
  shared->update("Q0.channel.DDS", Value());
  EXPECT_EQ(rf(), "MultAWGChannel(lo_freq=0, I=AWGChannel('Q0.waveform.RF.I', -1), Q=AWGChannel('Q0.waveform.RF.Q', -1))");
}

TEST(KeptAnswers, TheFoldMemoStaysAsItWasAcrossWrites) {
  korvendal::arch::veyra::RazudLocalConfig cfg(
      tree("{'Q0': {'channel': {'Z': 'Z.1'}}, 'Q1': {'channel': {'Z': 'Z.1'}}}"));
  const auto z = [&](const char* q) { return vz::repr(*cfg._getAWGChannel("Z", Qubits{q})); };
  EXPECT_EQ(z("Q0"), "AWGChannel('Q0.waveform.Z', -1)");
  // Q0 claimed Z.1 first, so Q1 is answered with Q0's address.
  EXPECT_EQ(z("Q1"), "AWGChannel('Q0.waveform.Z', -1)");
  // Moved to the new device channel Z.2, Q1 claims it with its own address.
  cfg.update("Q1.channel.Z", Value("Z.2"));
  EXPECT_EQ(z("Q1"), "AWGChannel('Q1.waveform.Z', -1)");
  // Unlike the channel answers, the fold memo is not emptied by a write. Z.1 still maps to Q0's
  // address, so Q1 gets that address back.
  cfg.update("Q1.channel.Z", Value("Z.1"));
  EXPECT_EQ(z("Q1"), "AWGChannel('Q0.waveform.Z', -1)") << "the device channel keeps its first address";
  EXPECT_EQ(Value(*cfg.dev_channels()).repr(), "{'Z.1': 'Q0.waveform.Z', 'Z.2': 'Q1.waveform.Z'}");
}

TEST(KeptAnswers, AFailureKeepsNothing) {
  korvendal::arch::veyra::RazudLocalConfig cfg(tree("{'Q0': {'channel': {'Z': 'Z.1'}}}"));
  // The failing question is asked twice, and the same error both times shows that the failure was
  // not kept as an answer.
  for (int i = 0; i < 2; ++i) {
    expect_error<base::TypeError>([&] { cfg._getAWGChannel("Z", Qubits{"Q9"}); },
                                  "_makeAWGChannelInfo: the entry of 'Q9' must be a mapping, not NoneType None");
    expect_error<base::TypeError>([&] { cfg._getADChannel("Q9"); },
                                  "_getADChannel: the entry of qubit 'Q9' must be a mapping, not NoneType None");
  }
  // Once Q9 is written, the question that failed before is answered from the tree.
  cfg.update("Q9.channel.Z", Value("Z.9"));
  EXPECT_EQ(vz::repr(*cfg._getAWGChannel("Z", Qubits{"Q9"})), "AWGChannel('Q9.waveform.Z', -1)");
}

// A store that cannot tell when its tree changes, and an adapter that reads
// in its own way, are asked every time.
TEST(KeptAnswers, NoneOverOtherStoresOrOtherReads) {
  const base::Dict t = tree("{'Q0': {'channel': {'Z': 'Z.1'}}}");
  korvendal::arch::veyra::RazudLocalConfig cfg(t);
  auto store = std::make_shared<family_test::RecordingStore>(t);
  cfg.reset(store);
  cfg._getAWGChannel("Z", Qubits{"Q0"});
  cfg._getAWGChannel("Z", Qubits{"Q0"});
  // The store records each key read, in order. The second question repeats both reads, so nothing
  // was kept over this store.
  EXPECT_EQ(store->asked, (std::vector<std::string>{"Q0", "Q0.channel.Z", "Q0", "Q0.channel.Z"}));

  // This adapter reads the tree its own way, and its recorded reads repeat in the same way.
  family_test::ServerLikeAdapter server(korvendal::arch::veyra::Module::get(), t);
  server._getAWGChannel("Z", Qubits{"Q0"});
  server._getAWGChannel("Z", Qubits{"Q0"});
  EXPECT_EQ(server.asked, (std::vector<std::string>{"Q0", "Q0.channel.Z", "Q0", "Q0.channel.Z"}));
}

// A kept answer is handed out as the very record kept; a record a caller
// holds stays as it was when the tree changes, and the next question after
// a write gives a new record. Many questions kept beside one another (past
// the table's first growth) still find their own records.
TEST(KeptAnswers, AreSharedRecordsThatOutliveAWrite) {
  // (Appending, rather than "Q" + to_string, keeps GCC 12's -Wrestrict quiet.)
  const auto qubit = [](int i) {
    std::string q(1, 'Q');
    q += std::to_string(i);
    return q;
  };
  std::string literal = "{";
  for (int i = 0; i < 100; ++i) {
    const std::string q = qubit(i);
    literal.append("'").append(q).append("': {'probe': 'M0', 'channel': {'Z': 'Z.").append(q);
    literal.append("', 'I': 'I.").append(q).append("'}},");
  }
  literal += "'M0': {'adcsr': 1e9, 'channel': {'I': 'R.1', 'ADC': 'AD.1'}}}";
  korvendal::arch::veyra::RazudLocalConfig cfg(tree(literal));

  const std::shared_ptr<const vz::AWGChannelInfo> rf = cfg._getAWGChannel("RF", Qubits{"Q0"});
  const std::shared_ptr<const vz::MultADChannel> ad = cfg._getADChannel("Q0");
  std::vector<std::shared_ptr<const vz::AWGChannelInfo>> z;
  // A hundred kept Z answers go past the table's first growth, and each must still be found by its
  // own question.
  for (int i = 0; i < 100; ++i) z.push_back(cfg._getAWGChannel("Z", Qubits{qubit(i)}));
  // A kept answer is the very record handed out before, compared by pointer.
  EXPECT_EQ(cfg._getAWGChannel("RF", Qubits{"Q0"}), rf);
  EXPECT_EQ(cfg._getADChannel("Q0"), ad);
  for (int i = 0; i < 100; ++i) {
    const auto& again = cfg._getAWGChannel("Z", Qubits{qubit(i)});
    EXPECT_EQ(again, z[i]) << i;
    EXPECT_EQ(vz::repr(*again), "AWGChannel('" + qubit(i) + ".waveform.Z', -1)");
  }

  // This adds a setting to Q0, which had none before.
  cfg.update("Q0.setting", base::literal_eval("{'LO': 5e9}"));
  const auto& after = cfg._getAWGChannel("RF", Qubits{"Q0"});
  EXPECT_NE(after, rf);
  EXPECT_EQ(vz::repr(*after), "MultAWGChannel(lo_freq=5000000000.0, I=AWGChannel('Q0.waveform.RF.I', -1), "
                               "Q=AWGChannel('Q0.waveform.RF.Q', -1))");
  // The held record keeps the lo_freq of 0 from before the write. The new answer was built apart
  // from it, and nothing changed the held one in place.
  EXPECT_EQ(vz::repr(*rf), "MultAWGChannel(lo_freq=0, I=AWGChannel('Q0.waveform.RF.I', -1), Q=AWGChannel('Q0.waveform.RF.Q', -1))") << "held as it was";
  const auto& ad_after = cfg._getADChannel("Q0");
  // The write touched only Q0's setting, yet the readout answer is asked again. Every kept answer
  // is dropped on any write, giving a new record whose value is unchanged.
  EXPECT_NE(ad_after, ad) << "asked afresh after the write";
  EXPECT_TRUE(*ad_after == *ad) << "the readout line did not change";
}
