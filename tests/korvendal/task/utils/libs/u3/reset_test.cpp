// The reset opaques: their command lists, the configuration they read and
// when, and their errors.
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "harness.hpp"
#include "platform/vuzave/compile.hpp"
#include "sampling.hpp"
#include "support/expect.hpp"
#include "support/golden.hpp"

namespace vz = platform::vuzave;
namespace wf = platform::waveforms;
using test_support::expect_error;
using u3_test::Recorder;
using u3_test::Value;

namespace {

std::string section(const std::string& title, const std::string& body) {
  std::string out = "== ";
  out += title;
  out += "\n";
  out += body;
  out += "\n";
  return out;
}

// Builds an R12 entry on Q1 with a cosPulse shape. `extra` goes after the buffer so it can repeat
// a key; in the literal the later value wins, which is how alpha is set to 0 below.
std::string r12(const std::string& width, const std::string& plateau, const std::string& extra = "") {
  std::string out = "'R12': {'Q1': {'params': {'frequency': 4.3e9, 'shape': 'cosPulse', 'width': ";
  out += width;
  out += ", 'plateau': ";
  out += plateau;
  out += ", 'eps': 1.0, 'amp': 0.2, 'alpha': 1, 'delta': 0, 'beta': 0.1, 'buffer': 1e-08";
  out += extra;
  out += "}}}";
  return out;
}

// A configuration that remembers every key asked through `query`.
class Counting final : public vz::CompileConfig {
 public:
  explicit Counting(Value tree) : inner_(std::move(tree)) {}
  const std::shared_ptr<const vz::GateConfig>& _getGateConfig(std::string_view n, std::span<const std::string> q,
                                                       const Value& t) override {
    return inner_._getGateConfig(n, q, t);
  }
  const std::shared_ptr<const vz::AWGChannelInfo>& _getAWGChannel(std::string_view n,
                                                                  std::span<const std::string> q) override {
    return inner_._getAWGChannel(n, q);
  }
  const std::shared_ptr<const vz::MultADChannel>& _getADChannel(std::string_view q) override {
    return inner_._getADChannel(q);
  }
  std::vector<std::string> _getAllQubitLabels() override { return inner_._getAllQubitLabels(); }
  Value query(std::string_view key) override {
    keys.emplace_back(key);
    return inner_.query(key);
  }
  std::vector<std::string> keys;

 private:
  vz::TreeConfig inner_;
};

std::vector<std::string> command_names(const vz::Ctx& ctx) {
  std::vector<std::string> out;
  for (const auto& [c, t] : ctx.emitted()) out.push_back(vz::command_name(c));
  return out;
}

}  // namespace

TEST(Resets, ResetReadsTheTenR12ValuesFirstAndActsOnItsFirstQubit) {
  // The Reset entry sits under 'Q1_Q2'; the drive parameters come from R12 on Q1 with a width and
  // plateau of 0.
  Counting cfg(u3_test::chip("{'Reset': {'Q1_Q2': {'params': {'duration_fg': 1e-07, 'amp_fg': 0.5}}}, " +
                             r12("0", "0") + "}"));
  vz::Ctx ctx(cfg);
  ctx.record_commands(true);
  ctx.touch({"Q1", "Q2"});
  ctx.time.set("Q1", 1e-06);
  vz::call_opaque(base::literal_eval("('Reset', ('Q1', 'Q2'))"), ctx, korvendal::u3::lib());
  std::vector<std::string> expected_keys;
  for (const char* name : {"frequency", "shape", "width", "plateau", "eps", "amp", "alpha", "delta", "beta", "buffer"})
    expected_keys.push_back(std::string("gate.R12.Q1.params.") + name);
  // Exactly the ten R12 keys are queried, in this order, and nothing else goes through query.
  EXPECT_EQ(cfg.keys, expected_keys);
  EXPECT_EQ(command_names(ctx), (std::vector<std::string>{"!play", "!add_time", "!add_time", "!play", "!add_time",
                                                          "!add_time"}));
  // The second drive starts where the waits have brought the qubit.
  const wf::Wave second = std::get<vz::Play>(ctx.emitted()[3].first).wave;
  // The second drive starts at 1e-06 + 1e-07 + 1e-06 = 2.1e-06.
  EXPECT_NEAR(second->start(), 1e-06 + 1e-07 + 1e-06, 1e-18);
  // Two rounds of 1.1e-06 take Q1 from 1e-06 to 3.2e-06.
  EXPECT_DOUBLE_EQ(ctx.time.at("Q1"), 1e-06 + 2 * (1e-07 + 1e-06));
  // The second qubit keeps time 0, so only the first target is acted on.
  EXPECT_EQ(ctx.time.at("Q2"), 0.0);
}

TEST(Resets, Examples) {
  std::string out;
  {
    Recorder r(u3_test::chip("{'Reset': {'Q1': {'params': {'duration_fg': 1e-07}}}, " + r12("2e-08", "0") + "}"));
    r.ctx().touch({"Q1"});
    out += section("Reset with an R12 width: nine items", r.run("('Reset', 'Q1')"));
    // Nine emitted items, where the width of 0 in the first test gave six.
    EXPECT_EQ(r.ctx().emitted().size(), 9u);
  }
  {
    Recorder r(u3_test::chip("{'Reset': {'Q1': {'params': {}}}, " + r12("0", "0") + "}"));
    r.ctx().touch({"Q1"});
    out += section("Reset without duration_fg: 1.0 s drives", r.run("('Reset', 'Q1')"));
  }
  {
    Recorder r(u3_test::chip("{'Reset_qc': {'Q0': {'params': {'duration': 2e-07, 'bias': 0.5, 'net_zero': True}}}}"));
    r.ctx().touch({"Q0"});
    r.ctx().time.set("Q0", 1e-06);
    // A tuple bias whose first value is 0.2; with a gate bias of 0.5, the lobe height is a = 0.3.
    r.ctx().biases.set(base::literal_eval("('Z', 'Q0')"), base::literal_eval("(0.2, 0, 0)"));
    const std::string lobes = r.run("('Reset_qc', 'Q0')");
    out += section("Reset_qc, net zero over a tuple bias: -a then +a", lobes);
    const wf::Wave p = std::get<vz::Play>(r.ctx().emitted()[0].first).wave;
    // Net zero gives -0.3, then +0.3, as 2e-07 squares shifted by 1e-07 and 3e-07 past 1e-06, i.e.
    // by half and by one and a half durations.
    u3_test::expect_same_wave(p, (Value(-0.3) * (wf::square(2e-07) >> Value(1e-06 + 1e-07))) +
                                     Value(0.3) * (wf::square(2e-07) >> Value(1e-06 + 3e-07)),
                              1e-12);
    // The wait covers both lobes: 2 × 2e-07 = 4e-07.
    EXPECT_EQ(std::get<vz::AddTime>(r.ctx().emitted()[1].first).span.to_real(), 4e-07);
  }
  {
    Recorder r(u3_test::chip("{'Reset_qc': {'Q0': {'params': {'duration': 2e-07, 'bias': 0.5, 'buffer': 1e-07, "
                             "'edge_z': 1e-08}}}}"));
    r.ctx().touch({"Q0"});
    r.ctx().biases.set(base::literal_eval("('Z', 'Q0')"), Value(0.1));
    out += section("Reset_qc with buffer and edge", r.run("('Reset_qc', 'Q0')"));
  }
  {
    Recorder r(u3_test::chip("{'Reset_qc': {'Q0': {'params': {'duration': 2e-07}}}}"));
    r.ctx().touch({"Q0"});
    // With no bias, Reset_qc emits nothing.
    out += section("Reset_qc without bias: nothing", r.run("('Reset_qc', 'Q0')"));
  }
  {
    Recorder r(u3_test::chip("{'Reset_lm': {'Q0': {'params': {}}}}"));
    r.ctx().touch({"Q0"});
    out += section("Reset_lm, defaults: nothing", r.run("('Reset_lm', 'Q0')"));
  }
  {
    Recorder r(u3_test::chip("{'Reset_lm': {'Q0': {'params': {'width': 2e-08, 'shape': 'square', 'plateau': 1e-08, "
                             "'amp': 0.1, 'frequency': 1e8, 'phi': 0.2, 'bias': 0.05, 'space': 5e-09, "
                             "'edge': 2e-09, 'buffer': 1e-08}}}}"));
    r.ctx().touch({"Q0"});
    out += section("Reset_lm, square ignores the plateau", r.run("('Reset_lm', 'Q0')"));
  }
  test_support::expect_golden("korvendal/task/utils/libs/u3/golden/resets.txt", out);
}

// "Reset_qc" plays a bias of None, and a net_zero of 1, 0 or None, as the
// gate reads them: no pulse and no wait, as without a bias; the flag as
// True or False.
TEST(Resets, ResetQcPlaysANoneBiasAndAFlagOfOneZeroOrNoneAsTheGateReadsThem) {
  // Runs Reset_qc with a fixed duration, buffer and edge, plus the given extra parameters, and
  // returns its commands as text.
  const auto commands = [](const std::string& params) {
    Recorder r(u3_test::chip("{'Reset_qc': {'Q0': {'params': {'duration': 2e-07, 'buffer': 1e-08, 'edge_z': 5e-09" +
                             params + "}}}}"));
    r.ctx().touch({"Q0"});
    r.ctx().time.set("Q0", 1e-06);
    r.ctx().biases.set(base::literal_eval("('Z', 'Q0')"), Value(0.1));
    return r.run("('Reset_qc', 'Q0')");
  };
  // The two reference outputs must differ; otherwise the cases below would prove nothing.
  const std::string on = commands(", 'bias': 0.5, 'net_zero': True");
  const std::string off = commands(", 'bias': 0.5, 'net_zero': False");
  ASSERT_NE(on, off);
  const struct {
    const char* params;
    std::string plays;
  } cases[] = {
      {", 'bias': None", ""},
      {", 'bias': None, 'net_zero': True", ""},
      {"", ""},
      {", 'bias': 0.5, 'net_zero': 1", on},
      {", 'bias': 0.5, 'net_zero': 1.0", on},
      {", 'bias': 0.5, 'net_zero': 0", off},
      {", 'bias': 0.5, 'net_zero': 0.0", off},
      {", 'bias': 0.5, 'net_zero': None", off},
      {", 'bias': 0.5", off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(commands(c.params), c.plays);
  }
}

TEST(Resets, ExactErrors) {
  // Compiles one circuit against the given gate entries. Errors carry the circuit index and
  // statement as a prefix.
  auto compile = [](const std::string& gates, const std::string& circuit) {
    vz::TreeConfig cfg(u3_test::chip(gates));
    vz::CompileOptions options;
    options.library = &korvendal::u3::lib();
    vz::compile(base::literal_eval(circuit), cfg, options);
  };
  expect_error<base::KeyError>([&] { compile("{'Reset_qc': {'Q0': {'params': {}}}}", "[('Reset_qc', 'Q0')]"); },
                               "circuit[0] ('Reset_qc', 'Q0'): gate 'Reset_qc' on ('Q0',) has no parameter 'duration'");
  // The missing duration is still reported when the bias is None, so duration is read before the
  // bias is checked.
  expect_error<base::KeyError>(
      [&] { compile("{'Reset_qc': {'Q0': {'params': {'bias': None}}}}", "[('Reset_qc', 'Q0')]"); },
      "circuit[0] ('Reset_qc', 'Q0'): gate 'Reset_qc' on ('Q0',) has no parameter 'duration'");
  std::string hanning = "{";
  hanning += r12("2e-08", "0");
  hanning += "}";
  // "cosPulse" is 8 characters long, so it is replaced in full by "hanning".
  hanning.replace(hanning.find("cosPulse"), 8, "hanning");
  expect_error<base::KeyError>([&] { compile(hanning, "[('Reset', 'Q1')]"); },
                               "circuit[0] ('Reset', 'Q1'): shape 'hanning' of gate 'Reset' on 'Q1' is not one of "
                               "'CosPulse', 'CoshPulse', 'Gaussian', 'cosPulse', 'coshPulse', 'gaussian'");
  // Reset_lm accepts 'square' on top of the six drive shapes that Reset allows.
  expect_error<base::KeyError>(
      [&] { compile("{'Reset_lm': {'Q0': {'params': {'shape': 'hanning'}}}}", "[('Reset_lm', 'Q0')]"); },
      "circuit[0] ('Reset_lm', 'Q0'): shape 'hanning' of gate 'Reset_lm' on 'Q0' is not one of 'CosPulse', "
      "'CoshPulse', 'Gaussian', 'cosPulse', 'coshPulse', 'gaussian', 'square'");
  expect_error<base::ZeroDivisionError>(
      [&] {
        std::string gates = "{";
        // The repeated 'alpha' key overrides the 1 set by r12 with 0, so the gate divides by zero.
        gates += r12("2e-08", "0", ", 'alpha': 0");
        gates += "}";
        compile(gates, "[('Reset', 'Q1')]");
      },
      "circuit[0] ('Reset', 'Q1'): gate 'Reset' on ('Q1',) divides by 'alpha', which is 0");
}
