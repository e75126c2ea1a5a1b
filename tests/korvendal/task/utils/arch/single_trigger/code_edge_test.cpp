// Golden command lists of the single-trigger hooks for the edge cases left
// out of the policy goldens: a signal holding only some bits of remote
// counting, and every form of an AD channel's amplifier configuration
// ("probe_cfg"), under each policy. The channels are among s18's twelve
// capture channels, so one table serves all four policies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/warnings.hpp"
#include "korvendal/task/utils/arch/s11/code.hpp"
#include "korvendal/task/utils/arch/s13a/code.hpp"
#include "korvendal/task/utils/arch/s18/code.hpp"
#include "korvendal/task/utils/arch/veyra/code.hpp"
#include "platform/vuzave/signal.hpp"
#include "support/expect.hpp"
#include "support/golden.hpp"

namespace arch = korvendal::arch;
namespace vz = platform::vuzave;
using base::Value;

namespace {

// The AD channel `ad` has a 500 ns trigger delay, an empty trigger-delay address and a 6 GHz LO,
// so the captures' 6.05 GHz tone lies 50 MHz above it.
vz::MultADChannel hardware(const char* ad) {
  vz::MultADChannel h;
  h.IQ.name = ad;
  h.IQ.triggerDelay = 5e-07;
  h.IQ.commandAddresses = {{"triggerDelayAddress", ""}};
  h.lo_freq = 6e9;
  return h;
}

// One 2 us capture of Q0 into result bit `bit` at `time`, with weight "one()". probe_cfg is set
// only when the value is not None, so Value() gives a capture with no "probe_cfg" key at all,
// unlike cfg({}), which gives an empty dict.
vz::Capture capture(int bit, double time, const char* ad, const Value& probe_cfg) {
  base::Dict params{{"frequency", 6.05e9}, {"duration", 2e-06}, {"w", nullptr}, {"weight", "one()"}};
  if (!probe_cfg.is_none()) params.set("probe_cfg", probe_cfg);
  vz::Capture c("Q0", base::tuple({"result", bit}), time, "state", std::move(params));
  c.hardware = hardware(ad);
  return c;
}

// The list as JSON with the ".StartCapture" values checked for range and masked.
std::string dump(const vz::CommandList& list) {
  // The dump works on a copy, so the caller's list keeps its values. Each WRITE to an address
  // ending in ".StartCapture" must hold an int in 0..65535 and is then replaced by "<random>", so
  // the golden text does not depend on that value; other commands pass through as they are.
  vz::CommandList masked = list;
  for (vz::DeviceCommand& c : masked) {
    auto* w = std::get_if<vz::WRITE>(&c);
    if (w == nullptr || !w->address.ends_with(".StartCapture")) continue;
    EXPECT_TRUE(w->value.is_int() && w->value.as_int() >= 0 && w->value.as_int() <= 65535) << w->value.repr();
    w->value = "<random>";
  }
  return vz::to_json(masked);
}

// These pump settings are shared by every case with a setting, so each golden's text depends on
// these numbers.
const base::Dict kSetting{{"JPA_pump_before", 1e-07}, {"JPA_pump_after", 5e-08}, {"JPA_pump_amp", 0.5},
                          {"JPA_pump_freq", 1e7}, {"JPA_bias", 0.2}};

// Wraps the entries as a dict value; cfg({}) is an empty dict, not None.
Value cfg(std::initializer_list<base::Dict::Entry> entries) { return Value(base::Dict(entries)); }

}  // namespace

TEST(AssemblyCode, EdgeCaseGoldens) {
  constexpr const char* A = "NS_MC_XYZ1.CH1";
  constexpr const char* B = "NS_MC_XYZ1.CH2";
  struct Case {
    const char* name;
    std::vector<vz::Capture> measures;
    std::int64_t signal = vz::Signals::iq_avg.value();
  };
  const Value full = cfg({{"probe", "JPA1"}, {"setting", kSetting}, {"channel", base::dict({{"JPAPUMP", "PSG9.CH1"}})}});
  // Every case but "full" takes the full configuration apart: a key is missing, empty or None.
  // later_capture_only gives probe_cfg only to the second capture, and same_probe_two_channels
  // puts one probe on channels A and B. Only remote_partial leaves the default iq_avg signal.
  const std::vector<Case> cases{
      // _remote | state: two of remote counting's three bits.
      {"remote_partial", {capture(0, 1e-06, A, Value())}, (vz::Signals::_remote | vz::Signals::state).value()},
      {"probe_cfg_empty", {capture(0, 1e-06, A, cfg({}))}},
      {"probe_cfg_without_probe", {capture(0, 1e-06, A, cfg({{"setting", kSetting}}))}},
      {"probe_empty", {capture(0, 1e-06, A, cfg({{"probe", ""}, {"setting", kSetting}}))}},
      {"probe_without_setting", {capture(0, 1e-06, A, cfg({{"probe", "JPA1"}}))}},
      {"probe_without_channel", {capture(0, 1e-06, A, cfg({{"probe", "JPA1"}, {"setting", kSetting}}))}},
      {"channel_without_jpapump",
       {capture(0, 1e-06, A, cfg({{"probe", "JPA1"}, {"setting", kSetting}, {"channel", base::dict({{"X", "Y"}})}}))}},
      {"jpapump_none",
       {capture(0, 1e-06, A,
                cfg({{"probe", "JPA1"}, {"setting", kSetting}, {"channel", base::dict({{"JPAPUMP", nullptr}})}}))}},
      {"full", {capture(0, 1e-06, A, full)}},
      {"later_capture_only", {capture(0, 1e-06, A, Value()), capture(1, 1.5e-06, A, full)}},
      {"same_probe_two_channels", {capture(0, 1e-06, A, full), capture(1, 2e-06, B, full)}},
  };
  const std::pair<const char*, arch::CodePolicy> policies[] = {{"veyra", arch::veyra::policy()},
                                                               {"s11", arch::s11::policy()},
                                                               {"s13a", arch::s13a::policy()},
                                                               {"s18", arch::s18::policy()}};
  base::CatchWarnings quiet;
  for (const auto& [pname, policy] : policies) {
    // Each policy's text gathers every case's dump under a "== name" header in the order of
    // `cases`, so reordering the vector changes all four goldens.
    std::string text;
    for (const Case& c : cases) {
      // A fresh code per case sets only measures, signal and 1024 shots.
      vz::VUzavEode code;
      code.measures = c.measures;
      code.signal = c.signal;
      code.shots = 1024;
      auto [list, map] = arch::assembly_code(code, policy);
      text += std::string("== ") + c.name + "\n" + dump(list);
    }
    // A probe that is not a str: its printed text (s13a, s18) or a TypeError.
    vz::VUzavEode code;
    code.shots = 1024;
    code.measures = {capture(0, 1e-06, A, cfg({{"probe", 7}, {"setting", kSetting}}))};
    // When the policy prints a non-text probe, a probe_int section joins the golden. Otherwise
    // assembly must throw TypeError with exactly this message, and that policy's golden has no
    // probe_int section.
    if (policy.probe_as_text) {
      text += "== probe_int\n" + dump(arch::assembly_code(code, policy).first);
    } else {
      test_support::expect_error<base::TypeError>([&] { arch::assembly_code(code, policy); },
                                                  "probe_cfg of NS_MC_XYZ1.CH1: \"probe\" must be a str, not int 7");
    }
    // One golden per policy, edge_<name>.txt, compared once all of its cases are in.
    test_support::expect_golden(std::string("korvendal/task/utils/arch/single_trigger/golden/edge_") + pname + ".txt",
                                text);
  }
}
