// The gate lookup of both flavours and the gate configuration built on it.
#include <gtest/gtest.h>

#include <memory>

#include "base/literal.hpp"
#include "family_test.hpp"
#include "korvendal/task/utils/arch/family/played_set.hpp"
#include "korvendal/task/utils/arch/s11/config.hpp"
#include "korvendal/task/utils/arch/veyra/config.hpp"
#include "korvendal/task/utils/arch/veyra2/config.hpp"
#include "support/expect.hpp"

namespace family = korvendal::arch::family;
namespace vz = platform::vuzave;
using base::Value;
using family_test::Qubits;
using family_test::RecordingStore;
using test_support::expect_error;

namespace {

// Parses a Python-style literal into a dict, so each test writes its tree in the same notation the
// records print in.
base::Dict tree(std::string_view literal) { return base::literal_eval(literal).as_dict(); }

// (Appending, rather than "Q" + to_string, keeps GCC 12's -Wrestrict quiet.)
std::string name(char letter, int i) {
  // For example name('G', 12) gives "G12"; the memo tests use it to make many distinct gate names.
  std::string s(1, letter);
  s += std::to_string(i);
  return s;
}

// first_qubits(3) gives {"Q0", "Q1", "Q2"} and first_qubits(0) an empty list, so a case's n sets
// both the question's length and the key suffix, e.g. "Q0_Q1" for n=2.
Qubits first_qubits(int n) {
  Qubits q;
  for (int i = 0; i < n; ++i) q.push_back(name('Q', i));
  return q;
}

// The keys a lookup asks of a store holding `flag` (a literal, or "" for no
// flag stored) and no gate entry.
template <class Local>
std::vector<std::string> keys_asked(int n, std::string_view flag) {
  // With an empty flag the tree stays empty; otherwise the flag text is spliced in verbatim, so
  // flag "False" stores {'gate': {'G': {'__order_senstive__': False}}}. No ordering is ever
  // stored, so getGate must end in NotCalibratedError after trying every key it would try.
  base::Dict t;
  if (!flag.empty()) t = tree("{'gate': {'G': {'__order_senstive__': " + std::string(flag) + "}}}");
  // The adapter starts over an empty dict and is then reset onto the recording store, so every key
  // the lookup reads lands in store->asked.
  Local cfg(base::Dict{});
  auto store = std::make_shared<RecordingStore>(t);
  cfg.reset(store);
  const Qubits q = first_qubits(n);
  EXPECT_THROW(cfg.getGate("G", q), family::NotCalibratedError) << n << " " << flag;
  return store->asked;
}

// count is the total number of keys asked and first only a prefix of them, since a search can ask
// hundreds.
struct Case {
  int n;
  const char* flag;
  std::size_t count;
  std::vector<std::string> first;  // the first keys asked
};

// The flag key the lookups read first; its spelling must match the one the adapters read.
const std::string kFlag = "gate.G.__order_senstive__";

// Checks the total first, then asserts there are at least as many keys as the prefix so the slice
// below never runs past the end.
void check(const std::vector<std::string>& asked, const Case& c, const char* flavour) {
  EXPECT_EQ(asked.size(), c.count) << flavour << " n=" << c.n << " flag=" << c.flag;
  ASSERT_GE(asked.size(), c.first.size());
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + c.first.size()), c.first)
      << flavour << " n=" << c.n << " flag=" << c.flag;
}

}  // namespace

// On the full flavour the flag is always read first. Only the falsy values False, 0 and '' start a
// search over orderings; an absent flag, None or a truthy value asks just the given order. The
// search asks every permutation, so the count is 1 + n!: 3 for two qubits, 121 for five, 721 for
// six. With no qubits the gate key ends in a bare dot, "gate.G.".
TEST(GetGate, KeysAskedFullFlavour) {
  const Case cases[] = {
      {0, "", 2, {kFlag, "gate.G."}},
      {0, "False", 2, {kFlag, "gate.G."}},
      {1, "False", 2, {kFlag, "gate.G.Q0"}},
      {2, "", 2, {kFlag, "gate.G.Q0_Q1"}},
      {2, "None", 2, {kFlag, "gate.G.Q0_Q1"}},
      {2, "'x'", 2, {kFlag, "gate.G.Q0_Q1"}},
      {2, "1", 2, {kFlag, "gate.G.Q0_Q1"}},
      {2, "False", 3, {kFlag, "gate.G.Q0_Q1", "gate.G.Q1_Q0"}},
      {2, "0", 3, {kFlag, "gate.G.Q0_Q1", "gate.G.Q1_Q0"}},
      {2, "''", 3, {kFlag, "gate.G.Q0_Q1", "gate.G.Q1_Q0"}},
      {5, "False", 121, {kFlag, "gate.G.Q0_Q1_Q2_Q3_Q4", "gate.G.Q0_Q1_Q2_Q4_Q3", "gate.G.Q0_Q1_Q3_Q2_Q4"}},
      {5, "1", 2, {kFlag, "gate.G.Q0_Q1_Q2_Q3_Q4"}},
      {6, "False", 721, {kFlag, "gate.G.Q0_Q1_Q2_Q3_Q4_Q5", "gate.G.Q0_Q1_Q2_Q3_Q5_Q4"}},
      {6, "", 2, {kFlag, "gate.G.Q0_Q1_Q2_Q3_Q4_Q5"}},
  };
  // Each case gets a fresh adapter and store, so no count includes another case's reads.
  for (const Case& c : cases) check(keys_asked<korvendal::arch::veyra::RazudLocalConfig>(c.n, c.flag), c, "full");
  // The permutations come in lexicographic order of the given positions, so the sixth and last
  // ordering of three qubits is the reverse, Q2_Q1_Q0.
  EXPECT_EQ(keys_asked<korvendal::arch::veyra::RazudLocalConfig>(3, "False").back(), "gate.G.Q2_Q1_Q0");
}

// The reduced flavour differs at both ends: under two qubits it never reads the flag and asks one
// key, and at six qubits, with the flag true or absent, it again skips the flag but asks all 720
// orderings. From two to five qubits it asks what the full flavour asks.
TEST(GetGate, KeysAskedReducedFlavour) {
  const Case cases[] = {
      {0, "", 1, {"gate.G."}},
      {0, "1", 1, {"gate.G."}},
      {1, "False", 1, {"gate.G.Q0"}},
      {2, "", 2, {kFlag, "gate.G.Q0_Q1"}},
      {2, "None", 2, {kFlag, "gate.G.Q0_Q1"}},
      {2, "'x'", 2, {kFlag, "gate.G.Q0_Q1"}},
      {2, "1", 2, {kFlag, "gate.G.Q0_Q1"}},
      {2, "False", 3, {kFlag, "gate.G.Q0_Q1", "gate.G.Q1_Q0"}},
      {2, "0", 3, {kFlag, "gate.G.Q0_Q1", "gate.G.Q1_Q0"}},
      {2, "''", 3, {kFlag, "gate.G.Q0_Q1", "gate.G.Q1_Q0"}},
      {5, "False", 121, {kFlag, "gate.G.Q0_Q1_Q2_Q3_Q4", "gate.G.Q0_Q1_Q2_Q4_Q3"}},
      {5, "", 2, {kFlag, "gate.G.Q0_Q1_Q2_Q3_Q4"}},
      {6, "True", 720, {"gate.G.Q0_Q1_Q2_Q3_Q4_Q5", "gate.G.Q0_Q1_Q2_Q3_Q5_Q4"}},
      {6, "", 720, {"gate.G.Q0_Q1_Q2_Q3_Q4_Q5"}},
  };
  for (const Case& c : cases) check(keys_asked<korvendal::arch::s11::RazudLocalConfig>(c.n, c.flag), c, "reduced");
  // The last of the 720 orderings is the full reverse, as on the full flavour.
  EXPECT_EQ(keys_asked<korvendal::arch::s11::RazudLocalConfig>(6, "").back(), "gate.G.Q5_Q4_Q3_Q2_Q1_Q0");
}

// The reduced flavour answers Barrier, Delay, Pulse and setBias without any read, with empty
// params even though the store holds a Barrier entry. Qubits come back as a list for none or
// several and as a bare string for one.
TEST(GetGate, BookkeepingGatesAskNothingOnTheReducedFlavour) {
  korvendal::arch::s11::RazudLocalConfig cfg(base::Dict{});
  auto store = std::make_shared<RecordingStore>(tree("{'gate': {'Barrier': {'Q0_Q1_Q2': {'params': {'a': 1}}}}}"));
  cfg.reset(store);
  EXPECT_EQ(cfg.getGate("Barrier", Qubits{"Q0", "Q1", "Q2"}).repr(),
            "{'qubits': ['Q0', 'Q1', 'Q2'], 'params': {}}");
  EXPECT_EQ(cfg.getGate("Delay", Qubits{"Q0"}).repr(), "{'qubits': 'Q0', 'params': {}}");
  EXPECT_EQ(cfg.getGate("Pulse", Qubits{}).repr(), "{'qubits': [], 'params': {}}");
  EXPECT_EQ(cfg.getGate("setBias", Qubits{"Q0", "Q1"}).repr(), "{'qubits': ['Q0', 'Q1'], 'params': {}}");
  EXPECT_TRUE(store->asked.empty());
  // Names match by case: "barrier" is looked up as an ordinary gate, and with one qubit only its
  // entry key is read, not the flag.
  EXPECT_THROW(cfg.getGate("barrier", Qubits{"Q0"}), family::NotCalibratedError);
  EXPECT_EQ(store->asked, (std::vector<std::string>{"gate.barrier.Q0"})) << "case counts: looked up";

  // The full flavour looks "Barrier" up like any gate.
  korvendal::arch::veyra::RazudLocalConfig full(tree("{'gate': {'Barrier': {'Q0_Q1_Q2': {'params': {'a': 1}}}}}"));
  // Here the stored params are returned and the qubits come back as a tuple.
  EXPECT_EQ(full.getGate("Barrier", Qubits{"Q0", "Q1", "Q2"}).repr(),
            "{'params': {'a': 1}, 'qubits': ('Q0', 'Q1', 'Q2')}");
}

// CZ and X carry a falsy flag and are found by search; Y has no flag, so neither of its stored
// orderings matches ('Q2', 'Q0').
TEST(GetGate, FoundEntriesCarryTheOrderingFoundAndTheTreeStaysAsItWas) {
  const base::Dict t = tree(
      "{'gate': {'CZ': {'__order_senstive__': False, 'Q1_Q0': {'params': {'a': 1}, 'qubits': 'old'}},"
      "          'X': {'__order_senstive__': False, 'Q3': {'params': {}}},"
      "          'Y': {'Q0_Q1': {'params': {}}, 'Q1_Q0': {'params': {}}}}}");
  korvendal::arch::veyra::RazudLocalConfig cfg(t);
  // CZ is asked as Q0,Q1 but found under Q1_Q0: the result carries ('Q1', 'Q0'), not the entry's
  // own 'qubits' value 'old'.
  EXPECT_EQ(cfg.getGate("CZ", Qubits{"Q0", "Q1"}).repr(), "{'params': {'a': 1}, 'qubits': ('Q1', 'Q0')}");
  EXPECT_EQ(cfg.getGate("X", Qubits{"Q3"}).repr(), "{'params': {}, 'qubits': ('Q3',)}");
  EXPECT_EQ(cfg.query("gate.CZ.Q1_Q0.qubits"), Value("old")) << "lookups never change the stored tree";
  // Without a flag only the order given is asked.
  expect_error<family::NotCalibratedError>([&] { cfg.getGate("Y", Qubits{"Q2", "Q0"}); },
                                           "gate Y of ('Q2', 'Q0') not calibrated.");
  EXPECT_EQ(std::string(family::NotCalibratedError("X", Qubits{"Q3"}).kind()), "Exception");
}

// The texts print the qubits as a Python tuple does: a trailing comma for one, "()" for none.
TEST(GetGate, NotCalibratedTexts) {
  korvendal::arch::veyra::RazudLocalConfig cfg(base::Dict{});
  expect_error<family::NotCalibratedError>([&] { cfg.getGate("CZ", Qubits{"Q0", "Q1"}); },
                                           "gate CZ of ('Q0', 'Q1') not calibrated.");
  expect_error<family::NotCalibratedError>([&] { cfg.getGate("X", Qubits{"Q3"}); },
                                           "gate X of ('Q3',) not calibrated.");
  expect_error<family::NotCalibratedError>([&] { cfg.getGate("X", Qubits{}); }, "gate X of () not calibrated.");
}

// Q0 holds default_type and several sets; Q1 holds a 'type' key instead of default_type; Q3's
// default_type names a set it lacks; Q4 holds neither params nor default_type; Q9 has no entry.
TEST(GateConfig, TypeAndParameters) {
  const base::Dict t = tree(
      "{'gate': {'G': {'__order_senstive__': True,"
      "  'Q0': {'default_type': 'fast', 'fast': {'f': 1}, 'slow': {'s': 2}, 'params': {'p': 3}},"
      "  'Q1': {'params': {'p': 4}, 'type': 'slow', 'slow': {'s': 5}},"
      "  'Q2': {'type': 'default', 'params': {}},"
      "  'Q3': {'default_type': 'none_here', 'params': {'p': 6}},"
      "  'Q4': {'slow': {'s': 7}}}}}");
  korvendal::arch::veyra::RazudLocalConfig local(t);
  // The server-like adapter reads the same tree key by key, raising KeyError for missing keys, and
  // every row must give the same record on both adapters.
  family_test::ServerLikeAdapter server(korvendal::arch::veyra::Module::get(), t);
  struct Row {
    const char* qubit;
    Value type;
    const char* expected;
  };
  // With no type asked, default_type names both the type and the set played (Q0 gets 'fast' and
  // {'f': 1}). An asked type overrides it; one the entry lacks keeps its name but plays 'params'.
  // A 'type' key is not read as a default (Q1), a default_type naming no set falls back to
  // 'params' (Q3), and a missing entry ignores the asked type and gives 'default' with {} (Q9).
  const Row rows[] = {
      {"Q0", Value(), "GateConfig(name='G', qubits=('Q0',), type='fast', params={'f': 1})"},
      {"Q0", Value("slow"), "GateConfig(name='G', qubits=('Q0',), type='slow', params={'s': 2})"},
      {"Q0", Value("other"), "GateConfig(name='G', qubits=('Q0',), type='other', params={'p': 3})"},
      {"Q1", Value(), "GateConfig(name='G', qubits=('Q1',), type='default', params={'p': 4})"},
      {"Q2", Value(), "GateConfig(name='G', qubits=('Q2',), type='default', params={})"},
      {"Q3", Value(), "GateConfig(name='G', qubits=('Q3',), type='none_here', params={'p': 6})"},
      {"Q4", Value(), "GateConfig(name='G', qubits=('Q4',), type='default', params={})"},
      {"Q9", Value("slow"), "GateConfig(name='G', qubits=('Q9',), type='default', params={})"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(local._getGateConfig("G", Qubits{r.qubit}, r.type)->repr(), r.expected) << r.qubit;
    EXPECT_EQ(server._getGateConfig("G", Qubits{r.qubit}, r.type)->repr(), r.expected) << r.qubit;
  }
  // Unlike getGate, _getGateConfig does not throw for a gate absent from the tree: it returns the
  // default record in the order asked.
  EXPECT_EQ(local._getGateConfig("CZ", Qubits{"Q0", "Q1"})->repr(),
            "GateConfig(name='CZ', qubits=('Q0', 'Q1'), type='default', params={})");

  // The reduced flavour's bookkeeping gates print qubits as a list or a bare string, and Delay
  // keeps the asked type 'x' though it has no entry.
  korvendal::arch::s11::RazudLocalConfig reduced(t);
  EXPECT_EQ(reduced._getGateConfig("Barrier", Qubits{"Q0", "Q1"})->repr(),
            "GateConfig(name='Barrier', qubits=['Q0', 'Q1'], type='default', params={})");
  EXPECT_EQ(reduced._getGateConfig("Delay", Qubits{"Q0"}, Value("x"))->repr(),
            "GateConfig(name='Delay', qubits='Q0', type='x', params={})");
}

// The readers beside the compiler (the checks before a task, the records,
// the writes) name the set that an entry plays by the key it sits under:
// the one its default_type names where the entry holds it, else "params"
// (also where the entry holds neither, or is no entry).
TEST(GateConfig, TheSetAnEntryPlaysIsNamedByTheKeyItSitsUnder) {
  // Each row gives an entry, the key played_key names for it under "gate.G.Q0", and the set
  // played_set finds. Only default_type counts, not 'type', and a default_type of 'default' with a
  // 'default' set names that set rather than 'params'.
  const struct {
    const char* entry;
    const char* key;
    const char* params;  // the set played, "-" for none
  } rows[] = {
      {"{'default_type': 'fast', 'fast': {'f': 1}, 'params': {'p': 3}}", "gate.G.Q0.fast", "{'f': 1}"},
      {"{'type': 'slow', 'slow': {'s': 5}, 'params': {'p': 4}}", "gate.G.Q0.params", "{'p': 4}"},
      {"{'default_type': 'none_here', 'params': {'p': 6}}", "gate.G.Q0.params", "{'p': 6}"},
      {"{'default_type': 'default', 'default': {'d': 1}, 'params': {'p': 7}}", "gate.G.Q0.default", "{'d': 1}"},
      {"{'slow': {'s': 7}}", "gate.G.Q0.params", "-"},
      {"None", "gate.G.Q0.params", "-"},
      {"3", "gate.G.Q0.params", "-"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.entry);
    const Value entry = base::literal_eval(r.entry);
    EXPECT_EQ(family::played_key(entry, "gate.G.Q0"), r.key);
    // played_set takes a dict, so the None and 3 rows stop after the key check.
    if (!entry.is_dict()) continue;
    const auto played = family::played_set(entry.as_dict());
    // played.params is empty where the entry holds neither the named set nor 'params', printed
    // here as "-".
    EXPECT_EQ(played.params ? played.params->repr() : "-", r.params);
  }
}

// The adapter that reads its tree in place first reads the gate's own entry
// and stops where that is no mapping; it answers every question as an
// adapter that reads each key does, on both flavours, and finds an entry
// under any ordering as before.
TEST(GateConfig, AGateWithoutAnEntryIsFoundAsBefore) {
  // The tree mixes gate values that are not mappings (None, 3, a list), an empty mapping, a falsy
  // flag on G, a true flag on O whose Q0_Q1 holds 5, and a gate name with a dot beside a nested
  // a.b.
  const base::Dict t = tree(
      "{'gate': {'N': None, 'I': 3, 'L': [1, 2], 'E': {},"
      "  'G': {'Q0': {'params': {'p': 1}}, 'Q1_Q0': {'params': {'p': 2}}, '__order_senstive__': False},"
      "  'O': {'__order_senstive__': True, 'Q1_Q0': {'params': {'p': 3}}, 'Q0_Q1': 5},"
      "  'a.b': {'Q0': {'params': {'p': 4}}}, 'a': {'b': {'Q0': {'params': {'p': 5}}}}},"
      " 'Q0': {}, 'Q1': {}}");
  korvendal::arch::veyra::RazudLocalConfig full(t);
  korvendal::arch::s11::RazudLocalConfig reduced(t);
  // The plain LocalConfig over each module reads each key, and is the reference the in-place
  // adapters must match on every gate and question.
  family::LocalConfig asking_full(korvendal::arch::veyra::Module::get(), t);
  family::LocalConfig asking_reduced(korvendal::arch::s11::Module::get(), t);
  const Qubits questions[] = {{"Q0"}, {"Q1"}, {"Q0", "Q1"}, {"Q1", "Q0"}, {}};
  // "absent" names no gate at all, so the comparison also covers a gate the tree lacks.
  for (const char* gate : {"absent", "N", "I", "L", "E", "G", "O", "a.b", "a"}) {
    for (const Qubits& q : questions) {
      EXPECT_EQ(full._getGateConfig(gate, q)->repr(), asking_full._getGateConfig(gate, q)->repr()) << gate;
      EXPECT_EQ(reduced._getGateConfig(gate, q)->repr(), asking_reduced._getGateConfig(gate, q)->repr()) << gate;
    }
  }
  // G's falsy flag lets the search pass Q0_Q1 and find Q1_Q0 with p 2.
  EXPECT_EQ(full._getGateConfig("G", Qubits{"Q0", "Q1"})->repr(),
            "GateConfig(name='G', qubits=('Q1', 'Q0'), type='default', params={'p': 2})");
  // O's true flag stops the lookup at Q0_Q1; its value 5 is not a mapping, so the default record
  // comes back rather than the Q1_Q0 entry.
  EXPECT_EQ(full._getGateConfig("O", Qubits{"Q0", "Q1"})->repr(),
            "GateConfig(name='O', qubits=('Q0', 'Q1'), type='default', params={})");
  // The name "a.b" is read as the path a then b, so p is 5 from the nested entry, not 4 from the
  // key spelled 'a.b'.
  EXPECT_EQ(full._getGateConfig("a.b", Qubits{"Q0"})->repr(),
            "GateConfig(name='a.b', qubits=('Q0',), type='default', params={'p': 5})");
}

// Over an adapter whose reads raise KeyError for missing keys, as the
// server-backed adapter's do.
TEST(GateConfig, MissingKeysOnTheServerPath) {
  const base::Dict t = tree(
      "{'gate': {'CZ': {'Q0_Q1': {'params': {'a': 1}}},"
      "          'CP': {'__order_senstive__': False, 'Q1_Q0': {'params': {'b': 2}}},"
      "          'T3': {'__order_senstive__': 0, 'Q2_Q1_Q0': {'params': {'c': 3}}}}}");
  // Every read goes through ServerLikeAdapter::read, which logs the key and lets a missing key
  // raise KeyError.
  family_test::ServerLikeAdapter cfg(korvendal::arch::veyra::Module::get(), t);

  // No flag: counts as order-sensitive, the entry is read directly.
  EXPECT_EQ(cfg._getGateConfig("CZ", Qubits{"Q0", "Q1"})->repr(),
            "GateConfig(name='CZ', qubits=('Q0', 'Q1'), type='default', params={'a': 1})");
  // Exactly two reads: the flag, whose KeyError is taken as no flag, then the given ordering.
  EXPECT_EQ(cfg.asked, (std::vector<std::string>{"gate.CZ.__order_senstive__", "gate.CZ.Q0_Q1"}));

  // The search passes orderings that are not stored.
  cfg.asked.clear();
  // CP's falsy flag starts the search; Q0_Q1 raises KeyError and is passed, Q1_Q0 is found.
  EXPECT_EQ(cfg._getGateConfig("CP", Qubits{"Q0", "Q1"})->repr(),
            "GateConfig(name='CP', qubits=('Q1', 'Q0'), type='default', params={'b': 2})");
  // T3's flag is 0, also falsy, and the search reaches the full reverse Q2_Q1_Q0.
  EXPECT_EQ(cfg.getGate("T3", Qubits{"Q0", "Q1", "Q2"}).repr(), "{'params': {'c': 3}, 'qubits': ('Q2', 'Q1', 'Q0')}");

  // A missing entry on the direct way: the default record, and for getGate
  // the same not-calibrated text as through the search and on the local
  // adapter (one qubit, a flag that is absent or true).
  EXPECT_EQ(cfg._getGateConfig("CZ", Qubits{"Q1", "Q2"})->repr(),
            "GateConfig(name='CZ', qubits=('Q1', 'Q2'), type='default', params={})");
  korvendal::arch::veyra::RazudLocalConfig local(t);
  // The cases cover the direct way with and without an entry under another ordering (CZ), a gate
  // with no entry at all (X) and a search that finds nothing (CP).
  const std::pair<const char*, Qubits> missing[] = {
      {"CZ", Qubits{"Q1", "Q0"}}, {"CZ", Qubits{"Q1", "Q2"}}, {"X", Qubits{"Q3"}}, {"CP", Qubits{"Q2", "Q3"}}};
  const char* const texts[] = {"gate CZ of ('Q1', 'Q0') not calibrated.", "gate CZ of ('Q1', 'Q2') not calibrated.",
                               "gate X of ('Q3',) not calibrated.", "gate CP of ('Q2', 'Q3') not calibrated."};
  // Each case must give the same text on the server-like and the in-place adapter.
  for (std::size_t i = 0; i < std::size(missing); ++i) {
    expect_error<family::NotCalibratedError>([&] { cfg.getGate(missing[i].first, missing[i].second); }, texts[i]);
    expect_error<family::NotCalibratedError>([&] { local.getGate(missing[i].first, missing[i].second); }, texts[i]);
  }
}

TEST(GateConfig, OtherErrorsReachTheCallerAndAreNotMemoised) {
  const base::Dict t = tree("{'gate': {'CP': {'__order_senstive__': False, 'Q1_Q0': {'params': {'b': 2}}}}}");
  family_test::ServerLikeAdapter cfg(korvendal::arch::veyra::Module::get(), t);
  // The memo lives in the veyra Module shared by every veyra adapter; the reset empties it, so the
  // size checked below counts only this test's entries.
  cfg.reset(cfg.store());
  // Fails the read of the ordering the search would find, with an error other than KeyError.
  cfg.connection_errors["gate.CP.Q1_Q0"] = "link lost";
  // The ConnectionError reaches the caller with its message instead of being taken as a missing
  // key.
  expect_error<base::ConnectionError>([&] { cfg._getGateConfig("CP", Qubits{"Q0", "Q1"}); }, "link lost");
  // Now the flag read fails too, before any ordering is tried.
  cfg.connection_errors["gate.CP.__order_senstive__"] = "flag lost";
  expect_error<base::ConnectionError>([&] { cfg._getGateConfig("CP", Qubits{"Q0", "Q1"}); }, "flag lost");
  EXPECT_EQ(korvendal::arch::veyra::Module::get().gate_memo.info().currsize, 0u);

  cfg.connection_errors.clear();
  const auto first = cfg._getGateConfig("CP", Qubits{"Q0", "Q1"});
  EXPECT_EQ(first->repr(), "GateConfig(name='CP', qubits=('Q1', 'Q0'), type='default', params={'b': 2})");
  // Once the reads succeed the record is stored, and the same question returns the same pointer.
  EXPECT_EQ(cfg._getGateConfig("CP", Qubits{"Q0", "Q1"}), first);
}

// A list as type has no hash, so no memo key can be made; the TypeError text matches Python's.
TEST(GateConfig, AnUnhashableTypeIsRefusedBeforeAnyLookup) {
  korvendal::arch::veyra::RazudLocalConfig cfg(base::Dict{});
  auto store = std::make_shared<RecordingStore>();
  cfg.reset(store);
  expect_error<base::TypeError>([&] { cfg._getGateConfig("X", Qubits{"Q0"}, base::literal_eval("['a']")); },
                                "unhashable type: 'list'");
  // The refusal comes before any read of the store.
  EXPECT_TRUE(store->asked.empty());
}

TEST(GateMemo, AHitIsTheSameRecordAndAsksNothing) {
  korvendal::arch::veyra::RazudLocalConfig cfg(base::Dict{});
  auto store = std::make_shared<RecordingStore>(tree("{'gate': {'R': {'Q0': {'params': {'amp': 0.5}}}}}"));
  cfg.reset(store);
  const auto first = cfg._getGateConfig("R", Qubits{"Q0"});
  const std::size_t asked = store->asked.size();
  EXPECT_EQ(cfg._getGateConfig("R", Qubits{"Q0"}), first);
  EXPECT_EQ(store->asked.size(), asked);
  // An explicit 'default' type and no type give records of the same content under distinct memo
  // keys.
  EXPECT_NE(cfg._getGateConfig("R", Qubits{"Q0"}, Value("default")), first) << "the type is part of the key";

  korvendal::arch::veyra::RazudLocalConfig other(base::Dict{});
  other.reset(store);
  // The second adapter reads the same store but gets a record object of its own.
  EXPECT_NE(other._getGateConfig("R", Qubits{"Q0"}), first) << "another adapter: another entry";
}

// Questions of any length are keys: short ones packed in place, long ones
// (past 32 bytes) on the heap; how the words split between name and qubits
// counts.
TEST(GateMemo, KeysOfEveryLength) {
  // long_a and long_b differ only in their last qubit, past the first 32 bytes.
  korvendal::arch::veyra::RazudLocalConfig cfg(base::Dict{});
  auto store = std::make_shared<RecordingStore>();
  cfg.reset(store);
  const Qubits long_a{"QUBIT_NUMBER_0", "QUBIT_NUMBER_1", "QUBIT_NUMBER_2"};
  const Qubits long_b{"QUBIT_NUMBER_0", "QUBIT_NUMBER_1", "QUBIT_NUMBER_3"};
  const auto a = cfg._getGateConfig("LongGateName", long_a);
  const std::size_t asked = store->asked.size();
  EXPECT_EQ(cfg._getGateConfig("LongGateName", long_a), a);
  EXPECT_EQ(store->asked.size(), asked);
  EXPECT_NE(cfg._getGateConfig("LongGateName", long_b), a) << "differs past the first 32 bytes";

  // "AB"+"C", "A"+"BC" and "ABC" with no qubits hold the same letters, so the key must keep where
  // the name ends.
  const auto ab = cfg._getGateConfig("AB", Qubits{"C"});
  EXPECT_NE(cfg._getGateConfig("A", Qubits{"BC"}), ab);
  EXPECT_NE(cfg._getGateConfig("ABC", Qubits{}), ab);
  EXPECT_EQ(cfg._getGateConfig("AB", Qubits{"C"}), ab);
}

TEST(GateMemo, TheEntryAfterTheLastEvictsTheLeastRecentlyUsed) {
  korvendal::arch::veyra::RazudLocalConfig cfg(base::Dict{});
  auto store = std::make_shared<RecordingStore>();
  cfg.reset(store);
  std::vector<std::shared_ptr<const vz::GateConfig>> records;
  // records[i] is name('G', i)'s record. One more is built than the memo holds, so the last build
  // evicts G0, the least recently used, and the size stays at the cap.
  for (int i = 0; i <= static_cast<int>(family::kGateMemoSize); ++i) {
    records.push_back(cfg._getGateConfig(name('G', i), Qubits{"Q0"}));
  }
  EXPECT_EQ(korvendal::arch::veyra::Module::get().gate_memo.info().currsize, family::kGateMemoSize);
  EXPECT_EQ(cfg._getGateConfig("G1024", Qubits{"Q0"}), records[1024]);
  // G1 becomes the most recently used, leaving G2 the oldest.
  EXPECT_EQ(cfg._getGateConfig("G1", Qubits{"Q0"}), records[1]);
  store->asked.clear();
  // G0 is made afresh with two reads, the flag and gate.G0.Q0, and its insertion evicts G2.
  const auto again = cfg._getGateConfig("G0", Qubits{"Q0"});
  EXPECT_NE(again, records[0]) << "the first one was dropped and is made afresh";
  EXPECT_EQ(store->asked.size(), 2u);
  EXPECT_NE(cfg._getGateConfig("G2", Qubits{"Q0"}), records[2]) << "G1 was used again, so G2 went next";
}

// Entries used again keep their place by their last use, however many were
// made or used since: those not used again go first, then the others in the
// order they were last used. (Eviction takes the least recently used entry
// without walking the memo: a long-running service keeps it full.)
TEST(GateMemo, EvictionFollowsEachEntrysLastUse) {
  korvendal::arch::veyra::RazudLocalConfig cfg(base::Dict{});
  auto store = std::make_shared<RecordingStore>();
  cfg.reset(store);
  const int n = static_cast<int>(family::kGateMemoSize);
  std::vector<std::shared_ptr<const vz::GateConfig>> records;
  for (int i = 0; i < n; ++i) records.push_back(cfg._getGateConfig(name('G', i), Qubits{"Q0"}));
  // Uses the even entries again from the highest down, ending with G0; the odd ones are never used
  // again.
  for (int i = n - 2; i >= 0; i -= 2) ASSERT_EQ(cfg._getGateConfig(name('G', i), Qubits{"Q0"}), records[i]);
  // The n / 2 new entries push out the n / 2 oldest, which are exactly the odd entries.
  for (int i = 0; i < n / 2; ++i) cfg._getGateConfig(name('N', i), Qubits{"Q0"});  // pushes out n / 2

  store->asked.clear();
  // Every even entry still hits; using them again in ascending order leaves the N entries as the
  // oldest.
  for (int i = 0; i < n; i += 2) ASSERT_EQ(cfg._getGateConfig(name('G', i), Qubits{"Q0"}), records[i]) << i;
  EXPECT_TRUE(store->asked.empty()) << "every entry used again was kept";
  // Now the new ones are the oldest: one more question pushes out N0.
  cfg._getGateConfig("M", Qubits{"Q0"});
  store->asked.clear();
  cfg._getGateConfig("N1", Qubits{"Q0"});
  EXPECT_TRUE(store->asked.empty()) << "N1 was kept";
  cfg._getGateConfig("N0", Qubits{"Q0"});
  EXPECT_EQ(store->asked.size(), 2u) << "N0 was pushed out";
  store->asked.clear();
  // G1 is odd and went out with the N entries, so it is rebuilt with two reads.
  EXPECT_NE(cfg._getGateConfig("G1", Qubits{"Q0"}), records[1]) << "the entries not used again were pushed out";
  EXPECT_EQ(store->asked.size(), 2u);
  EXPECT_EQ(korvendal::arch::veyra::Module::get().gate_memo.info().currsize, family::kGateMemoSize);
}

// A hit answered from the entry the adapter holds counts as a hit of the
// memo and as a use: the entry after the last evicts the one least recently
// used, whichever way it was used.
TEST(GateMemo, HeldEntriesAreHitsAndUsesOfTheMemo) {
  korvendal::arch::veyra::RazudLocalConfig cfg(base::Dict{});
  auto store = std::make_shared<RecordingStore>();
  cfg.reset(store);
  family::GateMemo& memo = korvendal::arch::veyra::Module::get().gate_memo;
  std::vector<std::shared_ptr<const vz::GateConfig>> records;
  for (int i = 0; i < static_cast<int>(family::kGateMemoSize); ++i) {
    records.push_back(cfg._getGateConfig(name('G', i), Qubits{"Q0"}));
  }
  // After the reset and the misses of the filling, the hit count reads zero.
  const base::CacheInfo before = memo.info();
  EXPECT_EQ(before.hits, 0u);
  // A hit from the adapter's held entry still adds to the memo's hits and refreshes G0's last use.
  EXPECT_EQ(cfg._getGateConfig("G0", Qubits{"Q0"}), records[0]);
  EXPECT_EQ(memo.info().hits, 1u);
  const auto last = cfg._getGateConfig("G1024", Qubits{"Q0"});  // one more: evicts G1, not G0
  EXPECT_EQ(memo.info().currsize, family::kGateMemoSize);
  // Hits two and three; the rebuild of G1 below is a miss and leaves the count at 3.
  EXPECT_EQ(cfg._getGateConfig("G0", Qubits{"Q0"}), records[0]);
  EXPECT_EQ(cfg._getGateConfig("G1024", Qubits{"Q0"}), last);
  store->asked.clear();
  EXPECT_NE(cfg._getGateConfig("G1", Qubits{"Q0"}), records[1]) << "G1 was the least recently used";
  EXPECT_EQ(store->asked.size(), 2u);
  EXPECT_EQ(memo.info().hits, 3u);
}

// Another adapter's reset empties the memo: an adapter does not answer
// again from the entries it held before.
TEST(GateMemo, AnotherAdaptersResetIsSeen) {
  // a and b are separate adapters of one architecture, each built over the same tree t.
  const base::Dict t = tree("{'gate': {'R': {'Q0': {'params': {'amp': 0.5}}}}}");
  korvendal::arch::veyra::RazudLocalConfig a(t);
  korvendal::arch::veyra::RazudLocalConfig b(t);
  const auto first = a._getGateConfig("R", Qubits{"Q0"});
  EXPECT_EQ(a._getGateConfig("R", Qubits{"Q0"}), first);
  // b's reset empties the veyra memo that a also uses.
  b.reset(b.store());
  // Without b's reset this update alone would leave a's memo returning the old record, as
  // StaleAfterUpdateFreshAfterReset shows.
  a.update("gate.R.Q0.params.amp", Value(0.25));
  const auto& again = a._getGateConfig("R", Qubits{"Q0"});
  EXPECT_NE(again, first);
  EXPECT_EQ(again->params, base::literal_eval("{'amp': 0.25}"));
  // The rebuild makes a new record, so the one a held keeps 0.5.
  EXPECT_EQ(first->params, base::literal_eval("{'amp': 0.5}")) << "a held record stays as it was";
}

// veyra, veyra2 and s11 each have their own memo, so a reset of one leaves the others' records.
TEST(GateMemo, ResetEmptiesOnlyItsArchitecturesMemo) {
  const base::Dict t = tree("{'gate': {'R': {'Q0': {'params': {'amp': 0.5}}}}}");
  korvendal::arch::veyra::RazudLocalConfig veyra(t);
  korvendal::arch::veyra2::RazudLocalConfig veyra2(t);
  korvendal::arch::s11::RazudLocalConfig s11(t);
  const auto a = veyra._getGateConfig("R", Qubits{"Q0"});
  const auto b = veyra2._getGateConfig("R", Qubits{"Q0"});
  const auto c = s11._getGateConfig("R", Qubits{"Q0"});
  veyra.reset(veyra.store());
  EXPECT_NE(veyra._getGateConfig("R", Qubits{"Q0"}), a);
  EXPECT_EQ(veyra2._getGateConfig("R", Qubits{"Q0"}), b);
  EXPECT_EQ(s11._getGateConfig("R", Qubits{"Q0"}), c);
  veyra.clear_buffer();
  EXPECT_EQ(veyra2._getGateConfig("R", Qubits{"Q0"}), b) << "clear_buffer leaves the memo";
}

TEST(GateMemo, StaleAfterUpdateFreshAfterReset) {
  korvendal::arch::veyra::RazudLocalConfig cfg(tree("{'gate': {'R': {'Q0': {'params': {'amp': 0.5}}}}}"));
  const auto before = cfg._getGateConfig("R", Qubits{"Q0"});
  // The update changes the tree but not the memo.
  cfg.update("gate.R.Q0.params.amp", Value(0.25));
  EXPECT_EQ(cfg._getGateConfig("R", Qubits{"Q0"}), before);
  // getGate reads the updated 0.25 while _getGateConfig keeps the stale record, so getGate's
  // answer does not come from the memo.
  EXPECT_EQ(cfg.getGate("R", Qubits{"Q0"}).repr(), "{'params': {'amp': 0.25}, 'qubits': ('Q0',)}");
  // Resetting onto the same store empties the memo, so the next build reads 0.25.
  cfg.reset(cfg.store());
  EXPECT_EQ(cfg._getGateConfig("R", Qubits{"Q0"})->repr(),
            "GateConfig(name='R', qubits=('Q0',), type='default', params={'amp': 0.25})");
}
