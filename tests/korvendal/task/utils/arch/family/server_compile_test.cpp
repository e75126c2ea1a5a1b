// The compiler's questions through the server-backed adapter: the same
// answers as the local adapter's over the same tree.
#include <gtest/gtest.h>

#include "family_test.hpp"
#include "korvendal/task/utils/arch/s13a/config.hpp"
#include "korvendal/task/utils/arch/veyra/config.hpp"
#include "standin.hpp"
#include "support/compile_questions.hpp"
#include "support/expect.hpp"

namespace vz = platform::vuzave;
using base::Value;
using family_test::Qubits;
using family_test::Standin;
using test_support::expect_error;

namespace {

// Relative to the source tree; Standin puts KORVENDAL_SOURCE_DIR in front of it.
const char* kWorkedExample = "tests/korvendal/task/utils/arch/family/fixtures/worked_example.json";

// Asks six channel questions in a fixed order, puts the repr of each answer on its own line, then
// appends the repr of dev_channels. Two adapters give equal strings only if every answer and its
// order match.
template <class Config>
std::string worked_example(Config& cfg) {
  const std::pair<const char*, Qubits> questions[] = {
      {"Z", {"Q1"}},        {"RF", {"Q1"}}, {"RF", {"Q2"}}, {"coupler.Z", {"Q1", "Q2"}}, {"readoutLine.RF", {"Q2"}},
      {"readoutLine.AD.trigger", {"Q1"}},
  };
  std::string out;
  for (const auto& [name, qubits] : questions) out += vz::repr(*cfg._getAWGChannel(name, qubits)) + "\n";
  return out + Value(*cfg.dev_channels()).repr();
}

}  // namespace

// The server is seeded from the same fixture the local adapter loads, so both adapters hold the
// same tree.
TEST(ServerCompile, TheWorkedExampleAsOnTheLocalAdapter) {
  Standin server(kWorkedExample);
  korvendal::arch::veyra::RazudConfig remote("127.0.0.1", server.port());
  korvendal::arch::veyra::RazudLocalConfig local(family_test::fixture("worked_example.json"));
  const std::string answers = worked_example(remote);
  EXPECT_EQ(answers, worked_example(local));
  // One known marker mapping must appear, so that parity cannot come from two empty answers.
  EXPECT_NE(answers.find("'AWG142.CH3.Marker1': 'M1.waveform.TRIG'}"), std::string::npos);
}

// Arch supplies a Remote and a Local adapter type for one architecture, and both are run over the
// same demo chip.
template <class Arch>
void parity_on_the_demo_chip() {
  Standin server("data/demo-chip.json");
  const base::Dict chip = family_test::demo_chip();
  typename Arch::Remote remote("127.0.0.1", server.port());
  typename Arch::Local local(chip);
  // The local adapter is reset onto its own store, and its answers are still expected to match the
  // remote's.
  local.reset(local.store());
  const auto questions = test_support::questions_of(chip);
  const std::string answers = test_support::answer_questions(remote, questions);
  EXPECT_EQ(answers, test_support::answer_questions(local, questions));
  // The CZ question is asked with the qubits as Q1,Q0, but the record carries the stored order
  // ('Q0', 'Q1').
  EXPECT_NE(answers.find("Q1,Q0 CZ -> GateConfig(name='CZ', qubits=('Q0', 'Q1'), type='default'"), std::string::npos);
  // A gate without any entry or flag: the default record on both.
  const char* expected = "GateConfig(name='X', qubits=('Q0',), type='default', params={})";
  // A gate with no stored entry or flag gives a default record with empty params on both adapters,
  // including CZ on the pair Q0,Q2.
  EXPECT_EQ(remote._getGateConfig("X", Qubits{"Q0"})->repr(), expected);
  EXPECT_EQ(local._getGateConfig("X", Qubits{"Q0"})->repr(), expected);
  EXPECT_EQ(remote._getGateConfig("CZ", Qubits{"Q0", "Q2"})->repr(),
            "GateConfig(name='CZ', qubits=('Q0', 'Q2'), type='default', params={})");
}

// Trait structs that bind each architecture's two adapter types for the template.
struct Veyra {
  using Remote = korvendal::arch::veyra::RazudConfig;
  using Local = korvendal::arch::veyra::RazudLocalConfig;
};
struct S13a {
  using Remote = korvendal::arch::s13a::RazudConfig;
  using Local = korvendal::arch::s13a::RazudLocalConfig;
};

TEST(ServerCompile, VeyraAnswersAsItsLocalAdapter) { parity_on_the_demo_chip<Veyra>(); }
TEST(ServerCompile, S13aAnswersAsItsLocalAdapter) { parity_on_the_demo_chip<S13a>(); }

TEST(ServerCompile, ALostServerIsAnErrorNotADefaultRecord) {
  Standin server("data/demo-chip.json");
  korvendal::arch::veyra::RazudConfig cfg("127.0.0.1", server.port());
  // While the server is up, a lookup with no entry gives the default record. Once the server is
  // stopped, gate lookups throw ConnectionError instead of falling back to that record.
  EXPECT_EQ(cfg._getGateConfig("R", Qubits{"Q0"})->type, Value("default"));
  server.stop();
  EXPECT_THROW(cfg._getGateConfig("R", Qubits{"Q0"}), base::ConnectionError);
  EXPECT_THROW(cfg._getGateConfig("CZ", Qubits{"Q1", "Q0"}), base::ConnectionError);
}

// One request per read, as the call orders of the lookups give: per qubit
// RF 3, Z 2, readoutLine.RF 4, readoutLine.AD.trigger 3, _getADChannel 6;
// R, R12, Measure 2 each (flag and entry; the reduced flavour reads no flag
// for one qubit: 1 each); CZ on a pair 2 in the stored order, 3 reversed.
TEST(ServerCompile, TheQuestionSetCostsOneRequestPerRead) {
  Standin server("data/demo-chip.json");
  const auto questions = test_support::questions_of(family_test::demo_chip());
  korvendal::arch::veyra::RazudConfig veyra("127.0.0.1", server.port());
  // The calls are forgotten after construction, so only the questions' requests are counted.
  server.forget_calls();
  test_support::ask_questions(veyra, questions);
  // Per qubit RF 3 + Z 2 + readoutLine.RF 4 + readoutLine.AD.trigger 3 + _getADChannel 6 = 18,
  // times 6 qubits. R, R12 and Measure cost 2 each, so 6 per qubit. Each of 5 pairs costs 2 + 3 =
  // 5.
  EXPECT_EQ(server.calls().size(), 6u * 18 + 6u * 6 + 5u * 5);
  korvendal::arch::s13a::RazudConfig s13a("127.0.0.1", server.port());
  server.forget_calls();
  test_support::ask_questions(s13a, questions);
  // The reduced flavour reads no flag for one-qubit gates, so R, R12 and Measure cost 3 per qubit
  // instead of 6.
  EXPECT_EQ(server.calls().size(), 6u * 18 + 6u * 3 + 5u * 5);
}
