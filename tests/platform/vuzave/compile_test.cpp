// The compile driver over a small test library: directives, defaults, rules,
// decompositions with their with clauses, opaque parameters, the effects of
// every command, the compiled code and the error prefixes.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "base/errors.hpp"
#include "base/literal.hpp"
#include "base/numeric.hpp"
#include "base/text.hpp"
#include "platform/vuzave/compile.hpp"
#include "platform/vuzave/tree_config.hpp"
#include "support/expect.hpp"

namespace vz = platform::vuzave;
namespace wf = platform::waveforms;
using base::Value;
using test_support::expect_error;

namespace {

// What the "note" opaque saw, one text per run.
std::vector<std::string>& notes() {
  // Static so that opaque lambdas without captures can append to it; SetUp clears it before each
  // test.
  static std::vector<std::string> n;
  return n;
}

const vz::Library& test_lib() {
  // Built on the first call and kept for the process. 'nested' refers to test_lib() in its body,
  // which only runs during a compile, once the library exists.
  static const std::unique_ptr<vz::Library> lib = [] {
    auto l = std::make_unique<vz::Library>();
    // play emits a square pulse of height amp on (channel, qubit) and then advances the qubit's
    // time by 10 ns. channel is required and amp defaults to 1.0.
    l->opaque(
        "play",
        [](vz::Ctx& ctx, const vz::Qubits& q, vz::Args a) {
          const double t = ctx.time.at(q[0]);
          // square(1e-08) spans -5 to 5 ns, so shifting it by t + 5 ns fills t to t + 10 ns.
          ctx.emit(vz::Play{(a[1] * wf::square(1e-08)) >> Value(t + 5e-09)}, base::tuple({a[0], Value(q[0])}));
          ctx.emit(vz::AddTime{Value(1e-08)}, Value(q[0]));
        },
        {{"channel", std::nullopt}, {"amp", Value(1.0)}});
    // note records the parameters in force and the qubit, one entry per run.
    l->opaque("note", [](vz::Ctx& ctx, const vz::Qubits& q, vz::Args) {
      notes().push_back(base::repr(Value(ctx.params.values())) + " on " + q[0]);
    });
    l->opaque(
        "read",
        [](vz::Ctx& ctx, const vz::Qubits& q, vz::Args a) {
          const Value bit = base::tuple({Value("result"), a[0]});
          // The capture writes classical bit ('result', cbit) at the qubit's current time, with
          // type 'state'.
          ctx.emit(vz::CaptureCommand{vz::Capture(q[0], bit, ctx.time.at(q[0]), Value("state"), {})}, bit);
        },
        {{"cbit", std::nullopt}});
    l->opaque(
        "bias",
        [](vz::Ctx& ctx, const vz::Qubits& q, vz::Args a) {
          // The bias target is the channel followed by every qubit; the SetBias gets bias and
          // edge, plus a third value of 0.
          base::Tuple where{a[0]};
          for (const auto& x : q) where.emplace_back(x);
          ctx.emit(vz::SetBias{a[1], a[2], Value(0)}, Value(std::move(where)));
        },
        {{"channel", std::nullopt}, {"bias", std::nullopt}, {"edge", Value(0)}});
    l->opaque("blank", [](vz::Ctx& ctx, const vz::Qubits& q, vz::Args) {
      // Plays the zero wave on the qubit's readout line, giving a play with nothing in it.
      ctx.emit(vz::Play{wf::zero()}, base::tuple({Value("readoutLine.RF"), Value(q[0])}));
    });
    l->opaque("fail", [](vz::Ctx&, const vz::Qubits&, vz::Args) { throw base::ZeroDivisionError("boom"); });
    l->opaque("nested", [](vz::Ctx& ctx, const vz::Qubits& q, vz::Args) {
      // Runs note on this qubit with c = 3 added for that call, then records the parameters in
      // force after it returns, then runs fail.
      vz::call_opaque(base::tuple({base::tuple({Value("note"), base::tuple({Value("with"),
                                                                            base::tuple({Value("param:c"), Value(3)})})}),
                                   Value(q[0])}),
                      ctx, test_lib());
      notes().push_back("after: " + base::repr(Value(ctx.params.values())));
      vz::call_opaque(base::tuple({Value("fail"), Value(q[0])}), ctx, test_lib());
    });
    l->gate(
        "twice",
        [](const Value& target, vz::Args a) {
          // One statement, yielded twice, so the decomposition expands into two plays with the
          // given amp.
          const Value s = base::tuple({base::tuple({Value("play"), Value("RF"), a[0]}), target});
          return std::vector<Value>{s, s};
        },
        {{"amp", std::nullopt}});
    l->gate("wrapped", [](const Value& target, vz::Args) {
      // Wraps note in its own with clause that sets b = 20.
      return std::vector<Value>{base::tuple(
          {base::tuple({Value("note"), base::tuple({Value("with"), base::tuple({Value("param:b"), Value(20)})})}),
           target})};
    });
    l->opaque("ruled", [](vz::Ctx&, const vz::Qubits&, vz::Args) { notes().push_back("ruled ran"); },
              {{"x", Value(0)}});
    l->opaque(
        "step",
        [](vz::Ctx& ctx, const vz::Qubits& q, vz::Args a) {
          base::Tuple names;
          for (const auto& x : q) names.emplace_back(x);
          // step records its x, the parameters in force and its qubits as a tuple.
          notes().push_back("step " + base::repr(a[0]) + " " + base::repr(Value(ctx.params.values())) + " on " +
                            base::repr(Value(std::move(names))));
        },
        {{"x", Value(0)}});
    return l;
  }();
  return *lib;
}

Value chip() {
  // Only note on Q0 has configured gate parameters (a, b and n); M0 carries the ADC channel and
  // the 6 GHz LO that the readout tests rely on.
  return base::literal_eval(R"({
    'Q0': {'probe': 'M0', 'couplers': ['C0'], 'setting': {'LO': 5e9}, 'channel': {'I': 'A.1', 'Q': 'A.2', 'Z': 'Z.0'}},
    'Q1': {'probe': 'M0', 'couplers': ['C0'], 'setting': {'LO': 5e9}, 'channel': {'I': 'A.3', 'Q': 'A.4', 'Z': 'Z.1'}},
    'C0': {'channel': {'Z': 'Z.9'}},
    'M0': {'adcsr': 1e9, 'setting': {'LO': 6e9}, 'channel': {'I': 'M.1', 'Q': 'M.2', 'ADC': 'AD1.CH1', 'TRIG': 'm'}},
    'gate': {'note': {'Q0': {'params': {'a': 1, 'b': 2.0, 'n': None}}}},
  })");
}

Value circuit(const char* text) { return base::literal_eval(text); }

class CompileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    notes().clear();
    // Registered as module 'test.lib', name 'lib', so that an '!import' directive can find it;
    // options also name the library directly.
    vz::register_library("test.lib", "lib", test_lib());
    options.library = &test_lib();
  }
  std::vector<std::string> expanded(const char* text) {
    std::vector<std::string> out;
    for (const auto& e : vz::expand(circuit(text), cfg, options))
      out.push_back(std::string(2 * e.depth, ' ') + base::repr(e.statement));
    return out;
  }
  vz::TreeConfig cfg{chip()};
  vz::CompileOptions options;
};

}  // namespace

TEST_F(CompileTest, DefaultsAreWrittenOutAndDecompositionsExpandDepthFirst) {
  // twice becomes its two plays before the next statement, and the play on Q1 gains the default
  // amp 1.0.
  EXPECT_EQ(expanded("[(('twice', 0.5), 'Q0'), (('play', 'Z'), 'Q1')]"),
            (std::vector<std::string>{"(('play', 'RF', 0.5), 'Q0')", "(('play', 'RF', 0.5), 'Q0')",
                                      "(('play', 'Z', 1.0), 'Q1')"}));
}

TEST_F(CompileTest, WithClausesReachWhatADecompositionYields) {
  // Q0's note has a = 1, b = 2.0 and n = None configured. The first statement overrides a with 10.
  // wrapped passes a = 11 down while its inner clause sets b = 20, which wins over the outer 12.
  // Q1 has no configured parameters, so its note sees {}.
  vz::compile(circuit(R"([(('note', ('with', ('param:a', 10))), 'Q0'),
                         (('wrapped', ('with', ('param:a', 11), ('param:b', 12))), 'Q0'),
                         ('note', 'Q1')])"),
              cfg, options);
  EXPECT_EQ(notes(), (std::vector<std::string>{"{'a': 10, 'b': 2.0, 'n': None} on Q0",
                                               "{'a': 11, 'b': 20, 'n': None} on Q0", "{} on Q1"}));
}

TEST_F(CompileTest, CallOpaqueSwapsParametersInAndRestoresThemOnEveryExit) {
  // fail's ZeroDivisionError keeps its kind and gains the prefix naming the circuit item.
  expect_error<base::ZeroDivisionError>([&] { vz::compile(circuit("[('nested', 'Q0')]"), cfg, options); },
                                        "circuit[0] ('nested', 'Q0'): boom");
  // The inner note saw Q0's configured parameters plus c = 3. Afterwards the parameters are back
  // to nested's own, which are empty.
  EXPECT_EQ(notes(), (std::vector<std::string>{"{'a': 1, 'b': 2.0, 'n': None, 'c': 3} on Q0", "after: {}"}));
}

TEST_F(CompileTest, RulesRewriteAStatementOnceWithAPhasePerElement) {
  static std::vector<std::string> seen;
  seen.clear();
  // The rule records the statement it is given and returns it twice with the same phases.
  vz::add_VZ_rule("ruled", [](Value st, base::List phases) {
    seen.push_back(base::repr(st) + " " + base::repr(Value(phases)));
    return vz::RuleResult{{st, st}, phases};
  });
  const auto out = expanded("[('ruled', ('Q0', 'Q1'))]");
  // The rule sees the statement with the default x = 0 written out, and one phase per element,
  // both 0.0.
  EXPECT_EQ(seen, (std::vector<std::string>{"(('ruled', 0), ('Q0', 'Q1')) [0.0, 0.0]"}));
  EXPECT_EQ(out.size(), 2u);  // both returned statements compiled, neither ruled again
}

TEST_F(CompileTest, StatementsWrittenOutForARuleCarryNothingOverFromTheOnesBefore) {
  // Each statement reaches the rule as it stands, and what the rule gives
  // back runs with its own with clause only, however the statements before
  // it were shaped.
  static std::vector<std::string> seen;
  seen.clear();
  // This rule raises the instruction's x by 1 and keeps the statement's target.
  vz::add_VZ_rule("step", [](Value st, base::List phases) {
    seen.push_back(base::repr(st));
    base::Tuple instruction = st.items()[0].as_tuple();
    instruction[1] = base::numeric::add(instruction[1], Value(1));
    return vz::RuleResult{{base::tuple({Value(std::move(instruction)), st.items()[1]})}, phases};
  });
  vz::compile(circuit(R"([
      (('step', 1, ('with', ('param:a', 5), ('param:b', 6))), ('Q0', 'Q1')),
      ('step', 'Q0'),
      (('step', 3, ('with', ('param:c', 7))), 'Q1'),
      (('step', 4), ('Q1',)),
      (('step', 5, ('with', ('param:a', 8), ('param:b', 9))), ['Q1', 'Q0'])])"),
              cfg, options);
  // Each statement reaches the rule as written, except that the second one, which has no
  // arguments, gets the default x = 0.
  EXPECT_EQ(seen, (std::vector<std::string>{"(('step', 1, ('with', ('param:a', 5), ('param:b', 6))), ('Q0', 'Q1'))",
                                            "(('step', 0), 'Q0')", "(('step', 3, ('with', ('param:c', 7))), 'Q1')",
                                            "(('step', 4), ('Q1',))",
                                            "(('step', 5, ('with', ('param:a', 8), ('param:b', 9))), ['Q1', 'Q0'])"}));
  // Each x arrives one higher; the parameters are those of that statement's own with clause or {}.
  // The list target ['Q1', 'Q0'] runs as a tuple.
  EXPECT_EQ(notes(), (std::vector<std::string>{"step 2 {'a': 5, 'b': 6} on ('Q0', 'Q1')", "step 1 {} on ('Q0',)",
                                               "step 4 {'c': 7} on ('Q1',)", "step 5 {} on ('Q1',)",
                                               "step 6 {'a': 8, 'b': 9} on ('Q1', 'Q0')"}));
  // The rules are the process's: the tests after this one compile 'step' as written.
  vz::add_VZ_rule(
      "step", [](Value st, base::List phases) { return vz::RuleResult{{std::move(st)}, std::move(phases)}; },
      vz::VZRuleKind::Passes);
}

TEST_F(CompileTest, ABiasSetAgainFromItsOwnRecordKeepsEveryValue) {
  vz::Ctx ctx(cfg);
  ctx.touch({"Q0"});
  const std::vector<std::string> q0{"Q0"};
  const Value target = base::literal_eval("('Z', 'Q0')");
  // The record stored is (bias, edge, third value), here (0.5, 2e-09, 1e-08).
  ctx.set_bias("Z", q0, Value(0.5), Value(2e-09), Value(1e-08));
  // The new values are the held record's own items, in another order.
  const Value& held = ctx.bias("Z", "Q0");
  // The new values are references into the record being replaced, yet (1e-08, 0.5, 2e-09) must
  // come out whole.
  ctx.set_bias("Z", q0, held.items()[2], held.items()[0], held.items()[1]);
  EXPECT_EQ(ctx.biases.at(target), base::literal_eval("(1e-08, 0.5, 2e-09)"));
  // Records of another shape are replaced whole.
  for (const char* record : {"0.25", "(0.25, 'x', 0)", "(0.25, 0)"}) {
    ctx.biases.set(target, base::literal_eval(record));
    ctx.set_bias("Z", q0, Value(0.75), Value(0), Value(0));
    EXPECT_EQ(ctx.biases.at(target), base::literal_eval("(0.75, 0, 0)")) << record;
  }
  ASSERT_EQ(ctx.channels().size(), 1u);
  // Each set_bias adds one step term to the single Z channel: two from above and three from the
  // loop.
  EXPECT_EQ(ctx.channels()[0].stack.repr(),
            "(-0.49999999*step(0.5) >> 0.0) + (0.5*step(2e-09) >> 0.0) + (0.5*step(0) >> 0.0) + "
            "(0.5*step(0) >> 0.0) + (0.5*step(0) >> 0.0)");
}

TEST_F(CompileTest, DirectivesMayStandAnywhereAndMustAgree) {
  // With no library in the options, only the '!import' directive can supply one.
  options.library = nullptr;
  const vz::VUzavEode code = vz::compile(
      circuit("[(('play', 'Z'), 'Q0'), ('!import', 'test.lib', 'lib'), ('!arch', 'a:x'), ('!arch', 'a:x'), ('!path', '~')]"),
      cfg, options);
  EXPECT_EQ(code.arch, "a:x");
  expect_error<base::ValueError>(
      [&] { vz::compile(circuit("[('!arch', 'a:x'), ('!arch', 'a:y')]"), cfg, options); },
      "circuit[1] ('!arch', 'a:y'): conflicting directives: ('!arch', 'a:y') after ('!arch', 'a:x')");
  expect_error<base::ValueError>([&] { vz::compile(circuit("[('play', 'Q0')]"), cfg, options); },
                                 "circuit[0] ('play', 'Q0'): no gate library: the circuit has no ('!import', "
                                 "module, name) and none was given");
  expect_error<base::ModuleNotFoundError>(
      [&] { vz::compile(circuit("[('!import', 'no.such', 'lib')]"), cfg, options); },
      "circuit[0] ('!import', 'no.such', 'lib'): No module named 'no.such'");
  expect_error<base::ValueError>([&] { vz::compile(circuit("[('!wat',)]"), cfg, options); },
                                 "circuit[0] ('!wat',): unknown directive '!wat'");
}

TEST_F(CompileTest, FailuresKeepTheirKindAndNameTheItem) {
  expect_error<base::KeyError>([&] { vz::compile(circuit("[('nope', 'Q0')]"), cfg, options); },
                               "circuit[0] ('nope', 'Q0'): unknown gate 'nope'");
  expect_error<base::TypeError>([&] { vz::compile(circuit("[(('play', 'Z', 1, 2), 'Q0')]"), cfg, options); },
                                "circuit[0] (('play', 'Z', 1, 2), 'Q0'): play() takes from 1 to 2 positional "
                                "arguments but 3 were given");
  expect_error<base::TypeError>([&] { vz::compile(circuit("[('play', 'Q0')]"), cfg, options); },
                                "circuit[0] ('play', 'Q0'): play() missing 1 required positional argument: 'channel'");
  expect_error<base::ValueError>(
      [&] { vz::compile(circuit("[(('read', 0), 'Q0'), (('read', 0), 'Q1')]"), cfg, options); },
      "circuit[1] (('read', 0), 'Q1'): classical bit ('result', 0) is captured twice: by 'Q0' and by 'Q1'");
  expect_error<base::TypeError>([&] { vz::compile(circuit("[('fail', 3)]"), cfg, options); },
                                "circuit[0] ('fail', 3): a target is an element name or a tuple of names, not 3");
}

TEST_F(CompileTest, CommandsChangeTheContextAtOnce) {
  vz::Ctx ctx(cfg);
  ctx.touch({"Q0", "Q1"});
  ctx.emit(vz::AddTime{Value(2e-06)}, Value("Q0"));
  // AddTime adds to Q0's time while SetTime replaces Q1's, giving Q0 2e-06 and Q1 1e-06.
  ctx.emit(vz::SetTime{Value(1e-06)}, Value("Q1"));
  EXPECT_EQ(ctx.time.at("Q0"), 2e-06);
  ctx.emit(vz::SetPhase{Value(0.5)}, Value("Q0"));
  ctx.emit(vz::AddPhase{Value(0.25)}, Value("Q0"));
  EXPECT_EQ(ctx.phases.at("Q0"), 0.75);
  // phases_ext holds the phase at index 1 and leaves index 0 at 0.0.
  EXPECT_EQ(ctx.phases_ext.at("Q0")[1], 0.75);
  EXPECT_EQ(ctx.phases_ext.at("Q0")[0], 0.0);
  // set_bias: the triple is stored and the change placed at the latest time
  const Value coupler = base::tuple({Value("coupler.Z"), Value("Q0"), Value("Q1")});
  ctx.emit(vz::SetBias{Value(0.3), Value(0), Value(0)}, coupler);
  // Both changes go at 2e-06, the later of Q0's and Q1's times. The second step is 0.1 - 0.3,
  // which floating point prints as -0.19999999999999998.
  ctx.emit(vz::SetBias{Value(0.1), Value(2e-09), Value(0)}, coupler);
  EXPECT_EQ(ctx.biases.at(coupler), base::literal_eval("(0.1, 2e-09, 0)"));
  ASSERT_EQ(ctx.channels().size(), 1u);
  EXPECT_EQ(ctx.channels()[0].stack.repr(), "(-0.19999999999999998*step(2e-09) >> 2e-06) + (0.3*step(0) >> 2e-06)");
  // no lookup inserts
  expect_error<base::KeyError>([&] { ctx.emit(vz::AddTime{Value(1)}, Value("Q7")); }, "'Q7'");
  EXPECT_FALSE(ctx.time.contains("Q7"));
  // a capture gets shift 0.0 and the qubit's readout hardware
  const Value bit = base::tuple({Value("c"), Value(2)});
  ctx.emit(vz::CaptureCommand{vz::Capture("Q1", bit, 1e-06, Value("state"), {})}, bit);
  ASSERT_EQ(ctx.captures().size(), 1u);
  EXPECT_EQ(ctx.captures()[0].shift, 0.0);
  EXPECT_EQ(ctx.captures()[0].hardware->IQ.name, Value("AD1.CH1"));
  EXPECT_TRUE(ctx.measures.empty());  // only register "result" is indexed
}

TEST_F(CompileTest, CompiledCodeSumsAddressesAndSplitsIQRelativeToTheOscillator) {
  // The two readout plays are 0.5 on Q0 and 0.25 on Q1, and the last play has zero amplitude on a
  // channel named nowhere.
  const vz::VUzavEode code = vz::compile(circuit(R"([
      (('play', 'readoutLine.RF', 0.5), 'Q0'), (('play', 'readoutLine.RF', 0.25), 'Q1'),
      (('play', 'Z', 0.1), 'Q1'), (('read', 0), 'Q0'), (('read', 1), 'Q1'),
      (('play', 'nowhere', 0.0), 'Q1')])"),
                                         cfg, options);
  std::vector<std::string> addresses;
  for (const auto& [a, w] : code.waveforms) addresses.push_back(a.as_text());
  EXPECT_EQ(addresses, (std::vector<std::string>{"M0.waveform.RF.I", "M0.waveform.RF.Q", "Q1.waveform.Z",
                                                 "Q1.waveform.nowhere"}));
  // Both readout plays land on M0, and Re[(I + iQ) e^{i 2 pi lo t}] is the channel.
  const wf::Wave I = wf::Wave::from_value(code.waveforms.at(Value("M0.waveform.RF.I")));
  const wf::Wave Q = wf::Wave::from_value(code.waveforms.at(Value("M0.waveform.RF.Q")));
  EXPECT_EQ(I->size(), 2u);
  const wf::Wave total = code.channels[0].second + code.channels[1].second;
  for (double t = 0; t < 3e-08; t += 7e-10) {
    // 6e9 is M0's LO from the configuration.
    const double a = 2 * std::numbers::pi * 6e9 * t;
    EXPECT_NEAR(I(t) * std::cos(a) - Q(t) * std::sin(a), total(t), 1e-12) << t;
  }
  ASSERT_EQ(code.measures.size(), 2u);
  EXPECT_EQ(code.measure(base::literal_eval("('result', 1)"))->qubit, "Q1");
  // Q0 played once for 10 ns, and its read does not move its time. Q1 played three times, 30 ns in
  // all.
  EXPECT_EQ(*code.end_time("Q0"), 1e-08);
  EXPECT_DOUBLE_EQ(*code.end_time("Q1"), 3e-08);
}

TEST_F(CompileTest, UnresolvableChannelsFailOnlyWhenSomethingWasPlayed) {
  // An empty play on a channel that has no address is left out ...
  vz::TreeConfig bare(base::literal_eval("{'Q0': {}, 'J0': {}}"));
  const auto code = vz::compile(circuit("[('blank', 'J0')]"), bare, options);
  EXPECT_TRUE(code.waveforms.empty());
  // The empty play keeps its channel entry although it yields no waveform.
  EXPECT_EQ(code.channels.size(), 1u);
  // ... one with a real play fails, naming the channel.
  expect_error<base::KeyError>(
      [&] { vz::compile(circuit("[(('play', 'readoutLine.RF', 1.0), 'J0')]"), bare, options); },
      "channel ('readoutLine.RF', 'J0'): 'probe'");
}

TEST(ClassicalBits, TextsNameARegisterAndIndex) {
  // The text must be a name, then a non-negative index in brackets, and nothing after.
  EXPECT_EQ(vz::extract_variable_and_index_if_match("c[3]"), base::literal_eval("('c', 3)"));
  EXPECT_EQ(vz::extract_variable_and_index_if_match("result[12]"), base::literal_eval("('result', 12)"));
  for (const char* bad : {"c", "c[]", "c[-1]", "3[1]", "c[1]x", "c[x]"})
    expect_error<base::ValueError>([&] { vz::extract_variable_and_index_if_match(bad); },
                                   base::repr_text(bad) + " names no classical bit such as 'c[3]'");
}

TEST_F(CompileTest, APassingRuleIsNotCalledAndItsStatementRunsAsGiven) {
  static int calls = 0;
  calls = 0;
  auto rule = [](Value st, base::List phases) {
    ++calls;
    return vz::RuleResult{{st}, phases};
  };
  // A Passes rule marks statements that go through unchanged.
  vz::add_VZ_rule("ruled", rule, vz::VZRuleKind::Passes);
  EXPECT_EQ(vz::VZ_rule_kind("ruled"), vz::VZRuleKind::Passes);
  // The statement is neither handed to the rule nor filled in with defaults; it runs as written.
  EXPECT_EQ(expanded("[(('ruled', 1, ('with', ('param:a', 2))), 'Q0')]"),
            (std::vector<std::string>{"(('ruled', 1, ('with', ('param:a', 2))), 'Q0')"}));
  EXPECT_EQ(calls, 0);
  // Registered again without a kind, the rule is one that is called.
  vz::add_VZ_rule("ruled", rule);
  EXPECT_EQ(vz::VZ_rule_kind("ruled"), vz::VZRuleKind::Rewrites);
  expanded("[('ruled', 'Q0')]");
  EXPECT_EQ(calls, 1);
  // A name with no rule counts as Rewrites.
  EXPECT_EQ(vz::VZ_rule_kind("no such gate"), vz::VZRuleKind::Rewrites);
}

TEST_F(CompileTest, BiasesAreAMappingOfTargetsWithPythonsEquality) {
  vz::Ctx ctx(cfg);
  const Value texts = base::literal_eval("('Z', 'Q0')");
  ctx.biases.set(texts, Value(0.1));
  // ('Z', 1), ('Z', 1.0) and ('Z', True) are one key, as in Python.
  ctx.biases.set(base::literal_eval("('Z', 1)"), Value(0.2));
  ctx.biases.set(texts, Value(0.3));  // replaced in its place
  ASSERT_EQ(ctx.biases.size(), 2u);
  EXPECT_EQ(ctx.biases.items()[0].second, Value(0.3));
  EXPECT_EQ(ctx.biases.at(base::literal_eval("('Z', 1.0)")), Value(0.2));
  EXPECT_EQ(ctx.biases.at(base::literal_eval("('Z', True)")), Value(0.2));
  EXPECT_FALSE(ctx.biases.contains(base::literal_eval("('Z', 'Q1')")));
  expect_error<base::KeyError>([&] { ctx.biases.at(base::literal_eval("('Z', 'Q1')")); }, "('Z', 'Q1')");
  // A list is not hashable, so using it as a key is a TypeError.
  expect_error<base::TypeError>([&] { ctx.biases.at(base::literal_eval("['Z', 'Q0']")); },
                                "unhashable type: 'list'");
  // A bias set from outside is the one the next "!set_bias" changes.
  ctx.touch({"Q0"});
  // The step drawn is 0.5 - 0.3, the bias set from outside.
  ctx.emit(vz::SetBias{Value(0.5), Value(0), Value(0)}, texts);
  EXPECT_EQ(ctx.biases.at(texts), base::literal_eval("(0.5, 0, 0)"));
  ASSERT_EQ(ctx.channels().size(), 1u);
  EXPECT_EQ(ctx.channels()[0].stack.repr(), "(0.2*step(0) >> 0.0)");
  // The pairs in the order the targets were first set, each target as it was
  // given (texts with a NUL or none at all among them too).
  const vz::Qubits odd{"Q1", std::string("a\0b", 3)};
  ctx.touch(odd);
  ctx.set_bias("coupler.Z", odd, Value(0.25), Value(0), Value(1));
  ctx.biases.set(base::literal_eval("('',)"), Value(0.75));
  std::vector<std::string> pairs;
  for (const auto& [target, value] : ctx.biases.items()) pairs.push_back(base::repr(target) + ": " + base::repr(value));
  // The pairs come in the order each target was first set. The NUL inside a name survives, and a
  // one-element tuple of empty text is a key like any other.
  EXPECT_EQ(pairs, (std::vector<std::string>{"('Z', 'Q0'): (0.5, 0, 0)", "('Z', 1): 0.2",
                                             "('coupler.Z', 'Q1', 'a\\x00b'): (0.25, 0, 1)", "('',): 0.75"}));
}

TEST_F(CompileTest, TargetsAndBitsAreToldApartExactly) {
  vz::Ctx ctx(cfg);
  // The same texts split apart differently are different targets.
  for (const char* target : {"('x', 'ab', 'c')", "('x', 'a', 'bc')", "('x', 'a\\x00b', 'c')", "('x', 'ab', 'c')"})
    ctx.emit(vz::Play{wf::square(1e-08)}, base::literal_eval(target));
  ASSERT_EQ(ctx.channels().size(), 3u);
  EXPECT_EQ(ctx.channels()[0].stack->size(), 2u);
  // Channels handed over are gone: a later play starts one afresh.
  EXPECT_EQ(ctx.take_channels().size(), 3u);
  ctx.emit(vz::Play{wf::square(1e-08)}, base::literal_eval("('x', 'ab', 'c')"));
  ASSERT_EQ(ctx.channels().size(), 1u);
  EXPECT_EQ(ctx.channels()[0].stack->size(), 1u);
  // A bit equal to an earlier one by Python's equality is the same bit.
  const Value one = base::literal_eval("('result', 1)");
  ctx.emit(vz::CaptureCommand{vz::Capture("Q0", one, 0.0, Value("state"), {})}, one);
  // ('result', 1.0) and ('result', True) equal ('result', 1), so each is a second capture of the
  // same bit.
  for (const char* bit : {"('result', 1.0)", "('result', True)"}) {
    const Value same = base::literal_eval(bit);
    expect_error<base::ValueError>(
        [&] { ctx.emit(vz::CaptureCommand{vz::Capture("Q1", same, 0.0, Value("state"), {})}, same); },
        "classical bit " + std::string(bit) + " is captured twice: by 'Q0' and by 'Q1'");
  }
  // The float form comes first this time, and the int form then collides with it; the message
  // shows the later bit.
  const Value odd = base::literal_eval("('result', 2.0)");
  ctx.emit(vz::CaptureCommand{vz::Capture("Q1", odd, 0.0, Value("state"), {})}, odd);
  const Value two = base::literal_eval("('result', 2)");
  expect_error<base::ValueError>(
      [&] { ctx.emit(vz::CaptureCommand{vz::Capture("Q0", two, 0.0, Value("state"), {})}, two); },
      "classical bit ('result', 2) is captured twice: by 'Q1' and by 'Q0'");
  EXPECT_EQ(ctx.captures().size(), 2u);
  EXPECT_EQ(ctx.captures()[1].hardware, ctx.captures()[0].hardware);  // asked once for M0's qubits alike
}

namespace {

// A configuration that counts the gate questions it is asked and answers
// them from a tree.
class CountingConfig final : public vz::CompileConfig {
 public:
  explicit CountingConfig(Value tree) : tree_(std::move(tree)) {}
  // Logs the gate name and the qubits of each question, then answers from the tree, so the test
  // can count the questions a compile asks.
  const std::shared_ptr<const vz::GateConfig>& _getGateConfig(std::string_view name,
                                                              std::span<const std::string> qubits,
                                                              const Value& type) override {
    std::string asked(name);
    for (const auto& q : qubits) asked += " " + q;
    asks.push_back(asked);
    return tree_._getGateConfig(name, qubits, type);
  }
  const std::shared_ptr<const vz::AWGChannelInfo>& _getAWGChannel(std::string_view name,
                                                                  std::span<const std::string> qubits) override {
    return tree_._getAWGChannel(name, qubits);
  }
  const std::shared_ptr<const vz::MultADChannel>& _getADChannel(std::string_view qubit) override {
    return tree_._getADChannel(qubit);
  }
  std::vector<std::string> _getAllQubitLabels() override { return tree_._getAllQubitLabels(); }
  Value query(std::string_view key) override { return tree_.query(key); }

  std::vector<std::string> asks;

 private:
  vz::TreeConfig tree_;
};

}  // namespace

TEST_F(CompileTest, GateParametersFollowTheirElementsInOrderAndAreAskedOncePerCompile) {
  // (whatever rule another test left on "step", this one hands it back as given)
  vz::add_VZ_rule("step", [](Value st, base::List phases) { return vz::RuleResult{{st}, phases}; });
  Value tree = chip();
  // The keys join the qubit names with '_', so Q0_Q1 and Q1_Q0 are different entries.
  tree.as_dict().at(Value("gate")).as_dict().set(
      Value("step"), base::literal_eval("{'Q0_Q1': {'params': {'k': 1}}, 'Q1_Q0': {'params': {'k': 2}},"
                                        " 'Q0_Q0': {'params': {'k': 3}}, 'Q0': {'params': {'k': 4}}}"));
  CountingConfig counting(tree);
  const Value c = circuit(R"([('step', ('Q0', 'Q1')), ('step', ('Q1', 'Q0')), ('step', ('Q0', 'Q0')),
                              ('step', 'Q0'), ('note', 'Q1'), ('note', 'Q0'), ('step', ('Q0', 'Q1')),
                              ('step', ['Q0']), ('note', 'Q1'), ('step', ('Q1', 'Q0')), ('note', 'Q0')])");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    notes().clear();
    counting.asks.clear();
    vz::compile(c, counting, options);
    // ('step', ['Q0']) gets the same k = 4 as 'Q0'. Q1's note has no entry and sees {}.
    EXPECT_EQ(notes(), (std::vector<std::string>{
                           "step 0 {'k': 1} on ('Q0', 'Q1')", "step 0 {'k': 2} on ('Q1', 'Q0')",
                           "step 0 {'k': 3} on ('Q0', 'Q0')", "step 0 {'k': 4} on ('Q0',)", "{} on Q1",
                           "{'a': 1, 'b': 2.0, 'n': None} on Q0", "step 0 {'k': 1} on ('Q0', 'Q1')",
                           "step 0 {'k': 4} on ('Q0',)", "{} on Q1", "step 0 {'k': 2} on ('Q1', 'Q0')",
                           "{'a': 1, 'b': 2.0, 'n': None} on Q0"}));
    // One question per distinct gate and qubits, in order of first use. The list ['Q0'] asks
    // nothing new, and the second round asks the same again.
    EXPECT_EQ(counting.asks, (std::vector<std::string>{"step Q0 Q1", "step Q1 Q0", "step Q0 Q0", "step Q0",
                                                       "note Q1", "note Q0"}));
  }
  // Parameters that are no mapping fail where the gate runs, every time.
  tree.as_dict().at(Value("gate")).as_dict().set(Value("step"),
                                                 base::literal_eval("{'Q1_Q0': {'params': [1, 2]}}"));
  CountingConfig bad(tree);
  // The first statement has no entry and passes; the second fails at its own item in both rounds.
  for (int round = 0; round < 2; ++round)
    expect_error<base::TypeError>(
        [&] { vz::compile(circuit("[('step', ('Q0', 'Q1')), ('step', ('Q1', 'Q0'))]"), bad, options); },
        "circuit[1] ('step', ('Q1', 'Q0')): parameters of gate 'step' on ('Q1', 'Q0') must be a mapping, not list");
}

TEST_F(CompileTest, CapturesMadeDirectlyAreRecordedAsTheCommand) {
  vz::Ctx ctx(cfg);
  // While recording is on, a capture made directly is also logged as a '!capture' command.
  ctx.record_commands(true);
  const Value bit = base::literal_eval("('result', 0)");
  ctx.capture(vz::Capture("Q0", bit, 1e-06, Value("state"), {}));
  ASSERT_EQ(ctx.emitted().size(), 1u);
  EXPECT_EQ(vz::command_name(ctx.emitted()[0].first), std::string("!capture"));
  EXPECT_EQ(ctx.emitted()[0].second, bit);
  ctx.record_commands(false);
  ctx.capture(vz::Capture("Q1", base::literal_eval("('result', 1)"), 2e-06, Value("state"), {}));
  ASSERT_EQ(ctx.captures().size(), 2u);
  EXPECT_EQ(ctx.captures()[0].cbit, bit);
  EXPECT_EQ(ctx.captures()[1].time, 2e-06);
  EXPECT_EQ(ctx.captures()[1].hardware, ctx.captures()[0].hardware);
  // The index of a 'result' bit goes into measures.
  EXPECT_TRUE(ctx.measures.contains(1));
  // Even a second capture by the same qubit is refused, and the message names it twice.
  expect_error<base::ValueError>(
      [&] { ctx.capture(vz::Capture("Q1", base::literal_eval("('result', 1.0)"), 0.0, Value("state"), {})); },
      "classical bit ('result', 1.0) is captured twice: by 'Q1' and by 'Q1'");
}

TEST_F(CompileTest, CapturesShareTheirQubitsReadoutRecordAndEditOnlyTheirOwnCopy) {
  const vz::VUzavEode code =
      vz::compile(circuit("[(('read', 0), 'Q0'), (('read', 1), 'Q1'), (('read', 2), 'Q0')]"), cfg, options);
  ASSERT_EQ(code.measures.size(), 3u);
  const auto record = cfg._getADChannel("Q0");
  // Compared by address: each capture points at the readout record itself.
  EXPECT_EQ(&*code.measures[0].hardware, record.get());  // the record itself, not a copy
  EXPECT_EQ(&*code.measures[2].hardware, record.get());
  vz::Capture edited = code.measures[2];
  // edit() gives this capture its own copy to change; the shared record and the other captures
  // keep the old value.
  edited.hardware.edit().IQ.triggerDelay = 7e-09;
  EXPECT_EQ(edited.hardware->IQ.triggerDelay, Value(7e-09));
  EXPECT_FALSE(edited.hardware == code.measures[2].hardware);
  EXPECT_EQ(record->IQ.triggerDelay, code.measures[0].hardware->IQ.triggerDelay);
  EXPECT_FALSE(record->IQ.triggerDelay == Value(7e-09));
  // A default Capture has no hardware.
  EXPECT_FALSE(vz::Capture().hardware);
}

namespace {

// A gate's parameters asked all at once answer each key as asking it alone
// does: the last override of a key in force, else the configured entry (in a
// small mapping or a large one, beside keys that are no texts), else none.
TEST(Params, AskedTogetherAsAskedOneByOne) {
  base::Dict large;
  // The large mapping has 20 text keys and the non-text key 7; small holds amp, width and the
  // non-text key 1.
  for (int i = 0; i < 20; ++i) large.set_text(std::string(1, 'p').append(std::to_string(i)), Value(i));
  large.set(Value(7), Value("seven"));
  const base::Dict small{{Value("amp"), Value(0.5)}, {Value(1), Value("one")}, {Value("width"), Value(2e-08)}};
  // amp is overridden twice, and the later 0.125 is the one in force; 'new' is not configured at
  // all.
  const vz::Params::Overrides overrides{{"amp", Value(0.25)}, {"p3", Value(-3)}, {"amp", Value(0.125)}, {"new", Value(1)}};
  // The texts '1' and '7' must not find the integer keys 1 and 7.
  const std::string_view keys[] = {"amp", "width", "p3", "p19", "new", "absent", "1", "7", ""};
  const base::Dict* const configureds[] = {&small, &large};
  for (const base::Dict* configured : configureds) {
    for (const vz::Params::Overrides& over : {vz::Params::Overrides{}, overrides}) {
      const vz::Params params("G", {"Q0"}, std::make_shared<const base::Dict>(*configured), over);
      const Value* together[std::size(keys)];
      params.find_each(keys, together);
      for (std::size_t k = 0; k < std::size(keys); ++k) {
        // Pointers are compared, so both lookups must give the same stored object, not just an
        // equal value.
        EXPECT_EQ(together[k], params.find(keys[k])) << keys[k] << " of " << configured->size() << " with "
                                                     << over.size() << " overrides";
      }
      // Without a configured mapping, only the overrides can answer.
      const vz::Params none("G", {"Q0"}, nullptr, over);
      none.find_each(keys, together);
      for (std::size_t k = 0; k < std::size(keys); ++k) EXPECT_EQ(together[k], none.find(keys[k])) << keys[k];
    }
  }
  const vz::Params params("G", {"Q0"}, std::make_shared<const base::Dict>(small), overrides);
  const Value* amp[1];
  // A span holding only 'amp' checks the one-key case.
  params.find_each(std::span<const std::string_view>(keys, 1), amp);
  ASSERT_NE(amp[0], nullptr);
  EXPECT_EQ(*amp[0], Value(0.125)) << "the last override";
}

}  // namespace
