/*
 * Tests Circuit's round trip through its Python-literal text form: building with add and printing
 * with repr, reading with from_value, error messages that name the bad item, index targets, with
 * clauses, and copying with extend. A statement prints as (instruction, target). An instruction
 * made with name prints bare; one made with call prints as a tuple headed by the gate name, ending
 * with a with clause of ('param:name', value) pairs when given. Directives print as tuples headed
 * by '!'.
 */
#include "korvendal/task/utils/circuits/circuit.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "base/literal.hpp"
#include "platform/waveforms/waveform.hpp"
#include "support/expect.hpp"

using namespace korvendal::circuits;
using base::Value;

TEST(Circuit, PrintsInPythonsForm) {
  Circuit c;
  c.add(path_directive());
  c.add(arch_directive("utils.arch:veyra"));
  c.add(import_directive());
  c.add(Instruction::call("Delay", {Value(-3e-07)}), "Q0");
  // A Names target prints as a tuple, so one name gives ('Q3',), while a plain string prints bare.
  c.add(Instruction::name("Barrier"), Names{"Q0", "Q1"});
  c.add(Instruction::name("Barrier"), Names{"Q3"});
  c.add(Instruction::call("setBias", {Value("coupler.Z"), Value(0), Value(0)}), Names{"Q0", "Q1"});
  c.add(Instruction::call("setBias", {Value("Z"), Value(0.5)}), "Q1");
  c.add(Instruction::call("Measure", {Value(-1)}), "Q2");
  // A call with no arguments still prints as a tuple because of its with clause.
  c.add(Instruction::call("Amplify", {}, WithClause{{{"amp", Value(0)}}}), "JPA0");
  // A real with no fraction prints with a trailing .0, as 6500000000.0 shows.
  c.add(Instruction::call("Measure", {Value(0)}, WithClause{{{"frequency", Value(6.5e9)}, {"amp", Value(0.1)}}}),
        "Q0");
  // The waveform's value prints as square(1e-06, 0).
  c.add(Instruction::call("Pulse", {Value("coupler.Z"), platform::waveforms::square(1e-06).to_value()}),
        Names{"Q0", "Q1"});
  EXPECT_EQ(c.repr(),
            "[('!path', '~/workflows'), ('!arch', 'utils.arch:veyra'), ('!import', 'utils.libs.u3', 'lib'), "
            "(('Delay', -3e-07), 'Q0'), ('Barrier', ('Q0', 'Q1')), ('Barrier', ('Q3',)), "
            "(('setBias', 'coupler.Z', 0, 0), ('Q0', 'Q1')), (('setBias', 'Z', 0.5), 'Q1'), "
            "(('Measure', -1), 'Q2'), (('Amplify', ('with', ('param:amp', 0))), 'JPA0'), "
            "(('Measure', 0, ('with', ('param:frequency', 6500000000.0), ('param:amp', 0.1))), 'Q0'), "
            "(('Pulse', 'coupler.Z', square(1e-06, 0)), ('Q0', 'Q1'))]");
}

TEST(Circuit, ReadsItsPythonFormBack) {
  const char* text =
      "[('!path', '~/workflows'), ('!arch', 'utils.arch:s13a'), ('!import', 'utils.libs.u3', 'lib'), "
      "(('Delay', 1e-06), 'Q0'), ('Barrier', ('Q0', 'Q1')), (('setBias', 'Z', 1, 0), 'Q1'), "
      "(('setBias', 'Z', 1.0), 'Q1'), ('Reset_qc', 'Q0'), (('X',), 'Q0'), "
      "(('Measure', 0, ('with', ('param:amp', 0.2))), 'Q0')]";
  const Circuit c = Circuit::from_value(base::literal_eval(text));
  // setBias with 1 and with 1.0 print as written, and ('X',) keeps its tuple form.
  EXPECT_EQ(c.repr(), text);  // int and real, bare name and one-item tuple all survive
  // c[9] holds either a Statement or a Directive, so std::get picks the alternative.
  const auto& measure = std::get<Statement>(c[9]);
  EXPECT_EQ(measure.instruction.gate, "Measure");
  ASSERT_TRUE(measure.instruction.with);
  EXPECT_EQ(measure.instruction.with->params[0].first, "amp");
  // Item 6 is ('setBias', 'Z', 1.0): args holds 2 values and excludes the gate name.
  EXPECT_EQ(std::get<Statement>(c[6]).instruction.args.size(), 2u);
  EXPECT_EQ(std::get<Directive>(c[1]).args, std::vector<std::string>{"utils.arch:s13a"});
}

TEST(Circuit, NamesTheItemThatCannotBeRead) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each message gives the index of the first bad item and shows it as read.
  const Case cases[] = {
      {"[('Barrier', ('Q0',)), ('Delay', 1e-06, 'Q0')]",
       "ValueError: circuit item 1: a statement must be a pair (instruction, target), not ('Delay', 1e-06, 'Q0')"},
      {"[((1, 2), 'Q0')]",
       "ValueError: circuit item 0: an instruction must be a gate name or a tuple beginning with one, not (1, 2)"},
      {"[('X', 5.0)]",
       "TypeError: circuit item 0: a target must be an element name, a qubit index or a tuple of either, not 5.0"},
      {"[('CZ', (0, 'Q1'))]", "TypeError: circuit item 0: a target of qubit indices must hold only indices, not 'Q1'"},
      {"[('X', ('Q0', 1))]", "TypeError: circuit item 0: a target must name elements by text, not 1"},
      {"[(('Measure', 0, ('with', 'amp')), 'Q0')]",
       "ValueError: circuit item 0: the with clause of 'Measure' has an override that is not a pair "
       "(\"param:name\", value): 'amp'"},
      {"[('!arch', 5)]", "TypeError: circuit item 0: a directive's items must be texts, not 5"},
  };
  for (const auto& c : cases) {
    try {
      Circuit::from_value(base::literal_eval(c.text));
      ADD_FAILURE() << c.text;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.formatted(), c.error);
    }
  }
  // Input that is not a list is refused before any item is read.
  EXPECT_THROW(Circuit::from_value(Value(1)), base::TypeError);
}

TEST(Circuit, IndexTargetsReadAndPrintAsIndices) {
  // A bare integer target prints bare, and a one-index tuple keeps its comma.
  const char* text = "[(('U', 0.1, 0.2, 0.3), 0), ('CZ', (0, 1)), ('Barrier', (0,))]";
  const Circuit c = Circuit::from_value(base::literal_eval(text));
  EXPECT_EQ(c.repr(), text);
  const Target& one = std::get<Statement>(c[0]).target;
  const Target& pair = std::get<Statement>(c[1]).target;
  EXPECT_TRUE(one.is_index());
  EXPECT_FALSE(one.is_tuple());
  EXPECT_TRUE(pair.is_tuple());
  EXPECT_EQ(pair.size(), 2u);
  EXPECT_EQ(std::vector<std::int64_t>(pair.qubit_indices().begin(), pair.qubit_indices().end()),
            (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(one, Target::index(0));
  EXPECT_FALSE(one == Target::indices({0}));  // 0 and (0,) differ
  EXPECT_FALSE(one == Target("Q0"));
  // Whatever needs element names refuses an index target clearly.
  test_support::expect_error<base::TypeError>(
      [&] { (void)pair.at(0); },
      "the target (0, 1) holds qubit indices, not element names; map it onto qubits first");
  EXPECT_THROW((void)one.name(), base::TypeError);
  EXPECT_THROW((void)Target("Q0").qubit_indices(), base::TypeError);
}

TEST(WithClause, AcceptsOnlyParamPairs) {
  // A list pair is accepted and printed back as a tuple.
  EXPECT_EQ(WithClause::from_value(base::literal_eval("('with', ('param:amp', 0), ['param:frequency', 5e9])"))
                .to_value()
                .repr(),
            "('with', ('param:amp', 0), ('param:frequency', 5000000000.0))");
  // Refused: no pairs, a head other than 'with', a name without the param: prefix, an empty name
  // after it, and a pair with three items.
  for (const char* bad : {"('with',)", "('without', ('param:amp', 0))", "('with', ('amp', 0))",
                          "('with', ('param:', 0))", "('with', ('param:amp', 0, 1))"})
    EXPECT_THROW(WithClause::from_value(base::literal_eval(bad)), base::ValueError) << bad;
  // A value that is not a tuple is a TypeError rather than a ValueError.
  EXPECT_THROW(WithClause::from_value(Value(1), "readout: the with clause of 'Q1'"), base::TypeError);
}

TEST(Circuit, ExtendingOneBlockLeavesTheOtherAlone) {
  Circuit a;
  a.add(Instruction::name("Barrier"), Names{"Q0"});
  // A copy of a; the checks below show that extending it leaves a unchanged.
  Circuit b = a;
  b.extend(a);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(b.size(), 2u);
}
