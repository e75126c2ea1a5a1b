// TreeConfig: channel addresses, readout hardware and gate entries read from
// a configuration tree.
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "base/literal.hpp"
#include "platform/vuzave/tree_config.hpp"
#include "support/expect.hpp"

namespace vz = platform::vuzave;
using base::Value;
using test_support::expect_error;

namespace {

// Parsed from Python literal text: Q3 and M2 hold empty strings to test how such entries resolve,
// Q4 has no channel, setting or probe, and C3 is empty.
Value tree() {
  return base::literal_eval(R"({
    'Q1': {'probe': 'M1', 'couplers': ['C1', 'C2'], 'setting': {'LO': 4.35e9},
           'channel': {'I': 'AWG23.CH1', 'Q': None, 'DDS': None, 'Z': 'AWG68.CH1'}},
    'Q2': {'probe': 'M1', 'couplers': ['C2', 'C3'], 'setting': {'LO': 4.5e9},
           'channel': {'I': 'AWG23.CH1', 'Q': None, 'DDS': None, 'Z': 'AWG68.CH3'}},
    'Q3': {'probe': 'M2', 'channel': {'DDS': '', 'I': 'X', 'Q': 'Y'}},
    'Q4': {'couplers': ['C3']},
    'C2': {'setting': {'LO': 0}, 'channel': {'Z': 'AWG68.CH2'}},
    'C3': {},
    'M1': {'adcsr': 1e9, 'setting': {'LO': 6.8e9, 'TRIGD': 5e-07},
           'channel': {'I': 'AWG142.CH3', 'Q': 'AWG142.CH4', 'DDS': None, 'TRIG': 'AWG142.CH3.Marker1',
                       'ADC': 'AD3.CH1', 'LO': 'PSG1.CH1', 'DATRIGD': 'AD3.CH1.TriggerDelay'}},
    'M2': {'setting': {'adcsr': 2e9}, 'channel': {'TRIG': ''}},
    'gate': {'R': {'Q1': {'params': {'amp': 0.2}, 'fast': {'amp': 0.4}, 'default_type': 'fast'}},
             'CZ': {'Q1_Q2': {'params': {'ampc': 0.1}}}},
  })");
}

// Channel records are compared through their printed form.
std::string address(const vz::AWGChannelInfo& info) { return vz::repr(info); }

}  // namespace

TEST(TreeConfig, ChannelAddressesFollowTheElementEntries) {
  vz::TreeConfig cfg(tree());
  struct Case {
    const char* name;
    std::vector<std::string> qubits;
    const char* expected;
  };
  // A Z channel is addressed '<element>.waveform.Z' whatever its entry holds; RF gives an I/Q pair
  // at the element's setting.LO unless a DDS entry exists, and with no setting the LO is printed
  // as 0, as for Q4.
  const Case cases[] = {
      {"Z", {"Q1"}, "AWGChannel('Q1.waveform.Z', -1)"},
      {"RF", {"Q1"},
       "MultAWGChannel(lo_freq=4350000000.0, I=AWGChannel('Q1.waveform.RF.I', -1), Q=AWGChannel('Q1.waveform.RF.Q', -1))"},
      // Addresses are not folded: Q2 keeps its own although it shares AWG23.CH1.
      {"RF", {"Q2"},
       "MultAWGChannel(lo_freq=4500000000.0, I=AWGChannel('Q2.waveform.RF.I', -1), Q=AWGChannel('Q2.waveform.RF.Q', -1))"},
      {"RF", {"Q3"}, "AWGChannel('Q3.waveform.DDS', -1)"},  // an empty DDS text still counts
      // (Both quadratures, set or not: the instruments refuse a drive sent where none is.)
      {"RF", {"Q4"}, "MultAWGChannel(lo_freq=0, I=AWGChannel('Q4.waveform.RF.I', -1), Q=AWGChannel('Q4.waveform.RF.Q', -1))"},
      {"coupler.Z", {"Q1", "Q2"}, "AWGChannel('C2.waveform.Z', -1)"},
      {"readoutLine.RF", {"Q2"},
       "MultAWGChannel(lo_freq=6800000000.0, I=AWGChannel('M1.waveform.RF.I', -1), Q=AWGChannel('M1.waveform.RF.Q', -1))"},
      {"readoutLine.AD.trigger", {"Q1"}, "AWGChannel('M1.waveform.TRIG', -1)"},
      {"AD.trigger", {"Q1"}, "AWGChannel('Q1.waveform.TRIG', -1)"},
      {"rf", {"Q1"}, "AWGChannel('Q1.waveform.rf', -1)"},
  };
  // A 'coupler.' or 'readoutLine.' prefix moves the lookup to the coupler the qubits share (C2 for
  // Q1 and Q2) or to the probe (M1); names without them, even 'AD.trigger' or lower-case 'rf',
  // stay on the qubit.
  for (const auto& c : cases) EXPECT_EQ(address(*cfg._getAWGChannel(c.name, c.qubits)), c.expected) << c.name;
}

TEST(TreeConfig, UnresolvableChannelsAreKeptAndRaiseTheirErrorEachTime) {
  struct Case {
    std::string name;
    std::vector<std::string> qubits;
    std::string error;
  };
  // A missing element or key is a KeyError quoting the key ('Q9', 'probe'); an empty qubit list is
  // an IndexError.
  const std::vector<Case> cases = {
      {"Z", {"Q9"}, "'Q9'"},
      {"Z", {}, "_getAWGChannel() needs at least one qubit"},
      {"coupler.Z", {"Q1", "Q4"}, "qubits ('Q1', 'Q4') share no coupler"},
      {"readoutLine.RF", {"Q4"}, "'probe'"},
  };
  // found_first decides whether _findAWGChannel is asked before _getAWGChannel, so neither order
  // of calls may turn a failed lookup into a stored result.
  for (const bool found_first : {false, true}) {
    vz::TreeConfig cfg(tree());
    for (const auto& c : cases) {
      // The second round checks that the failure is raised again, with the same message, and not
      // only on first use.
      for (int round = 0; round < 2; ++round) {
        if (found_first) {
          // For an unresolvable channel _findAWGChannel answers nullptr and must not throw.
          EXPECT_EQ(cfg._findAWGChannel(c.name, c.qubits), nullptr) << c.name;
        }
        try {
          cfg._getAWGChannel(c.name, c.qubits);
          ADD_FAILURE() << c.name << " resolved";
        } catch (const base::Error& e) {
          EXPECT_EQ(std::string(e.what()), c.error);
          // The catch takes base::Error, so this line pins which subclass each failure uses.
          EXPECT_TRUE(c.qubits.empty() ? dynamic_cast<const base::IndexError*>(&e) != nullptr
                                       : dynamic_cast<const base::KeyError*>(&e) != nullptr)
              << c.name;
        }
        EXPECT_EQ(cfg._findAWGChannel(c.name, c.qubits), nullptr) << c.name;
      }
    }
    // A resolvable channel is still answered with its record.
    const std::vector<std::string> q1{"Q1"};
    // For a resolvable channel both calls return the same record, so a resolved entry is reused.
    ASSERT_NE(cfg._findAWGChannel("Z", q1), nullptr);
    EXPECT_EQ(cfg._findAWGChannel("Z", q1), cfg._getAWGChannel("Z", q1));
  }
}

TEST(TreeConfig, ReadoutHardwareAndItsDefaults) {
  vz::TreeConfig cfg(tree());
  // Q1's readout comes from its probe M1: the ADC address with M1's adcsr, M1's TRIG channel with
  // TRIGD as delay, DATRIGD as triggerDelayAddress, M1's LO channel, and M1's RF line as DA.
  EXPECT_EQ(cfg._getADChannel("Q1")->repr(),
            "MultADChannel(IQ=ADChannel('AD3.CH1', 1000000000.0, 'M1.waveform.TRIG', 5e-07, 8e-09, "
            "[('triggerDelayAddress', 'AD3.CH1.TriggerDelay')]), LO='PSG1.CH1', "
            "DA=MultAWGChannel(lo_freq=6800000000.0, I=AWGChannel('M1.waveform.RF.I', -1), "
            "Q=AWGChannel('M1.waveform.RF.Q', -1)), lo_freq=6800000000.0)");
  // adcsr under "setting" is not seen; an empty TRIG gives no trigger.
  const vz::MultADChannel m2 = *cfg._getADChannel("Q3");
  // M2 has no ADC entry, so the address is None and rate and delay fall back to 0; with no DATRIGD
  // the delay address is an empty string.
  EXPECT_EQ(m2.IQ.repr(), "ADChannel(None, 0, '', 0, 8e-09, [('triggerDelayAddress', '')])");
  // command_address returns the stored Value, here an empty string rather than None.
  EXPECT_EQ(m2.IQ.command_address("triggerDelayAddress"), Value(""));
  // M2 has no LO channel entry.
  EXPECT_TRUE(m2.LO.is_none());
}

TEST(TreeConfig, GateEntriesAreLookedUpInTheGivenOrder) {
  vz::TreeConfig cfg(tree());
  const std::vector<std::string> q1{"Q1"}, pair{"Q1", "Q2"}, swapped{"Q2", "Q1"}, two{"Q0", "Q1"};
  // With no type given, default_type 'fast' picks the 'fast' entry's params.
  EXPECT_EQ(cfg._getGateConfig("R", q1)->repr(),
            "GateConfig(name='R', qubits=('Q1',), type='fast', params={'amp': 0.4})");
  // A type with no entry of its own keeps its name but takes the 'params' entry.
  EXPECT_EQ(cfg._getGateConfig("R", q1, Value("other"))->repr(),
            "GateConfig(name='R', qubits=('Q1',), type='other', params={'amp': 0.2})");
  EXPECT_EQ(cfg._getGateConfig("CZ", pair)->params, base::literal_eval("{'ampc': 0.1}"));
  // The pair key follows the given order, so Q2, Q1 misses the 'Q1_Q2' entry and gets type
  // 'default' with empty params.
  EXPECT_EQ(cfg._getGateConfig("CZ", swapped)->repr(),
            "GateConfig(name='CZ', qubits=('Q2', 'Q1'), type='default', params={})");
  // Barrier keeps the qubits as the given list and Delay on one qubit keeps a bare label, unlike
  // the tuples printed for R and CZ.
  EXPECT_EQ(cfg._getGateConfig("Barrier", two)->repr(),
            "GateConfig(name='Barrier', qubits=['Q0', 'Q1'], type='default', params={})");
  EXPECT_EQ(cfg._getGateConfig("Delay", q1)->qubits, Value("Q1"));
  // Only Q1 to Q4 are listed, in tree order; C2, C3, M1, M2 and 'gate' are not.
  EXPECT_EQ(cfg._getAllQubitLabels(), (std::vector<std::string>{"Q1", "Q2", "Q3", "Q4"}));
  EXPECT_EQ(cfg.query("M1.setting.TRIGD"), Value(5e-07));
  // query follows a dotted path and gives None for a missing key, and also where the path runs
  // past a non-dict value such as Q1's probe string.
  EXPECT_TRUE(cfg.query("M1.setting.nothing").is_none());
  EXPECT_TRUE(cfg.query("Q1.probe.deeper").is_none());
}
